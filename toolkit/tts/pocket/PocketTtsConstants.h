/*
 * Fixes the audio format, model dimensions, generation settings and cache geometry of PocketTTS at
 * compile time.
 */
#pragma once

#include <cstdint>

namespace sonexa::PocketTtsConstants {

inline constexpr int sampleRate = 24000;
// 24000 / 1920 = 12.5 frames per second, 80 ms per frame.
inline constexpr int samplesPerFrame = 1920;
inline constexpr int latentDim = 32;
inline constexpr int modelDim = 1024;
inline constexpr int vocabularySize = 4001;
inline constexpr int embeddingDim = 1024;
inline constexpr int flowSteps = 8;
inline constexpr float temperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
inline constexpr int shortTextExtraFrames = 3;
inline constexpr int longTextExtraFrames = 1;
inline constexpr int eosFrameMargin = 2;
inline constexpr int shortTextWordLimit = 5;
inline constexpr int maxTokensPerChunk = 50;
// Counted in positions, not bytes; kvCacheElements below grows in proportion to it.
inline constexpr int kvCacheCapacity = 512;
inline constexpr const char* defaultVoice = "alba";
inline constexpr int maxPromptFrames = 125;
inline constexpr const char* modelsDirectoryName = "Models";

// Shape of one layer's key/value cache: two halves, batch 1, kvCacheCapacity positions, 16 heads of 64.
inline constexpr int kvHeads = 16;
inline constexpr int kvHeadDim = 64;
// 2 * 512 * 16 * 64 = 1,048,576 elements per layer. The leading 2LL makes the whole product
// 64-bit, since the factors are multiplied from left to right.
inline constexpr std::int64_t kvCacheElements = 2LL * kvCacheCapacity * kvHeads * kvHeadDim;

} // namespace sonexa::PocketTtsConstants
