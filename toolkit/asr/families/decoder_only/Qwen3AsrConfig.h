#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// Constants, special token ids and languages of the decoder-only recogniser (an audio encoder and a
// Qwen3 decoder of 0.6 billion parameters). Constants the code does not read describe the model for callers.
namespace sonexa::Qwen3AsrConfig {

inline constexpr int64_t sampleRate = 16000;
inline constexpr int64_t numMelBins = 128;
inline constexpr int64_t melFramesPerChunk = 100;
inline constexpr int64_t encoderDownsampling = 8;
inline constexpr int64_t featuresPerChunk = 13;
inline constexpr int64_t encoderHiddenSize = 896;
inline constexpr int64_t encoderOutputSize = 1024;
inline constexpr int64_t encoderLayers = 18;
inline constexpr int64_t encoderAttentionHeads = 14;
inline constexpr int64_t hiddenSize = 1024;
inline constexpr int64_t intermediateSize = 3072;
inline constexpr int64_t numLayers = 28;
inline constexpr int64_t numAttentionHeads = 16;
inline constexpr int64_t numKeyValueHeads = 8;
inline constexpr int64_t headDim = 128;
inline constexpr int64_t vocabSize = 151936;
inline constexpr double ropeTheta = 1000000.0;
inline constexpr std::array<int64_t, 3> mropeSection = {24, 20, 20};

inline constexpr int64_t audioStartTokenId = 151669;
inline constexpr int64_t audioEndTokenId = 151670;
inline constexpr int64_t audioTokenId = 151676;
inline constexpr int64_t asrTextTokenId = 151704;
inline const std::set<int64_t> eosTokenIds = {151645, 151643};
inline constexpr int64_t imStartTokenId = 151644;
inline constexpr int64_t imEndTokenId = 151645;
inline constexpr int64_t systemTokenId = 8948;
inline constexpr int64_t userTokenId = 872;
inline constexpr int64_t assistantTokenId = 77091;
inline constexpr int64_t newlineTokenId = 198;
inline constexpr int64_t maxCacheLength = 512;

// The 30 languages, in the order of allCases().
enum class Language {
    chinese,
    english,
    cantonese,
    arabic,
    german,
    french,
    spanish,
    portuguese,
    indonesian,
    italian,
    korean,
    russian,
    thai,
    vietnamese,
    japanese,
    turkish,
    hindi,
    malay,
    dutch,
    swedish,
    danish,
    finnish,
    polish,
    czech,
    filipino,
    persian,
    greek,
    hungarian,
    macedonian,
    romanian,
};

const std::array<Language, 30>& allCases();
// The language code ("zh", "en", "yue", ...): the raw value.
std::string_view rawValue(Language language);
// Exact, case-sensitive match of the code.
std::optional<Language> fromRawValue(std::string_view code);
// The English name ("Chinese", "English", ...).
std::string_view displayName(Language language);
// The language a text names: its lower-cased form as a code, else as an English name (any case);
// none otherwise (no trimming: "English " names nothing).
std::optional<Language> fromString(std::string_view text);

} // namespace sonexa::Qwen3AsrConfig
