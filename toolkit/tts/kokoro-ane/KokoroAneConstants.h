#pragma once

#include <cstdint>

namespace sonexa::KokoroAneConstants {

// The staged pipeline's fixed limits; the vocabulary, the voice packs and the synthesizer enforce
// these same values.
inline constexpr const char* defaultVoice = "af_heart";
inline constexpr int sampleRate = 24000;
inline constexpr std::int32_t startTokenId = 0;
inline constexpr std::int32_t endTokenId = 0;
// 510 phonemes plus the two boundary tokens.
inline constexpr int maxTokenCount = 512;
inline constexpr int maxPhonemeLength = 510;
inline constexpr int voicePackRowCount = 510;
inline constexpr int styleDimension = 256;
// Half of a voice-pack row: the timbre style, then the prosody style.
inline constexpr int styleHalfDimension = styleDimension / 2;
inline constexpr int maxAcousticFrames = 2000;
// Samples of one acoustic frame at 24 kHz.
inline constexpr int samplesPerFrame = 600;
inline constexpr float defaultSpeed = 1.0f;

} // namespace sonexa::KokoroAneConstants
