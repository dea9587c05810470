#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Fixed facts of the encoder-decoder recogniser: audio format, model dimensions, front-end settings,
// special tokens and the fourteen languages with the decoder prompt that selects each.
// Thread rule: compile-time constants and pure lookups.
namespace sonexa::CohereAsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0f;
inline constexpr int maxAudioSamples = 560000;
inline constexpr int vocabSize = 16384;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int encoderLayers = 48;
inline constexpr int decoderLayers = 8;
inline constexpr int numAttentionHeads = 8;
inline constexpr int headDim = 128;
inline constexpr int maxCacheLength = 108;
inline constexpr int numMelBins = 128;

namespace MelSpec {
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;
inline constexpr int nMels = 128;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8000.0f;
inline constexpr float preemph = 0.97f;
} // namespace MelSpec

namespace SpecialTokens {
inline constexpr int unknownTokenId = 0;
inline constexpr int noSpeechTokenId = 1;
inline constexpr int padTokenId = 2;
inline constexpr int eosTokenId = 3;
inline constexpr int startOfContextTokenId = 4;
inline constexpr int startOfTranscriptTokenId = 7;
inline constexpr int emotionUndefinedTokenId = 16;
inline constexpr int punctuationTokenId = 5;
inline constexpr int noInverseNormalisationTokenId = 9;
inline constexpr int noTimestampTokenId = 11;
inline constexpr int noDiarizeTokenId = 13;
inline constexpr int startOfPromptTokenId = 13764;
} // namespace SpecialTokens

enum class Language { english, french, german, spanish, italian, portuguese, dutch, polish, greek, arabic,
                      japanese, chinese, vietnamese, korean };

// The language whose code equals `rawValue` exactly (case-sensitive, no trimming).
std::optional<Language> languageFromRawValue(std::string_view rawValue);
std::string rawValue(Language language);
std::string displayName(Language language);
int tokenId(Language language);
// The fourteen languages in declaration order.
const std::array<Language, 14>& allCases();

// The twelve decoder prompt ids: 10, 20, 13764, 7, 4, 16, L, L, 5, 9, 11, 13 (L = the language token).
std::vector<int> promptTokens(Language language);

} // namespace sonexa::CohereAsrConfig
