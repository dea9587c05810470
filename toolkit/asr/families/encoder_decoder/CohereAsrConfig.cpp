/*
 * Keeps the languages in one table that serves the code, name and token lookups, the list of cases
 * and the decoder prompt. Lookups by Language index the table directly, while lookup by code
 * searches it.
 */
#include "toolkit/asr/families/encoder_decoder/CohereAsrConfig.h"

namespace sonexa::CohereAsrConfig {

namespace {

struct LanguageRow {
    Language language;
    const char* code;
    const char* name;
    int token;
};

// Rows must stay in the enum's declaration order, because row() uses the enum value as the index;
// a swapped pair would silently exchange codes and tokens.
constexpr std::array<LanguageRow, 14> kLanguages{{
    {Language::english, "en", "English", 62},
    {Language::french, "fr", "French", 69},
    {Language::german, "de", "German", 76},
    {Language::spanish, "es", "Spanish", 169},
    {Language::italian, "it", "Italian", 97},
    {Language::portuguese, "pt", "Portuguese", 149},
    {Language::dutch, "nl", "Dutch", 60},
    {Language::polish, "pl", "Polish", 148},
    {Language::greek, "el", "Greek", 77},
    {Language::arabic, "ar", "Arabic", 28},
    {Language::japanese, "ja", "Japanese", 98},
    {Language::chinese, "zh", "Chinese", 50},
    {Language::vietnamese, "vi", "Vietnamese", 194},
    {Language::korean, "ko", "Korean", 110},
}};

const LanguageRow& row(Language language) { return kLanguages[static_cast<std::size_t>(language)]; }

} // namespace

std::optional<Language> languageFromRawValue(std::string_view rawValue) {
    for (const auto& entry : kLanguages)
        if (rawValue == entry.code) return entry.language;
    return std::nullopt;
}

std::string rawValue(Language language) { return row(language).code; }
std::string displayName(Language language) { return row(language).name; }
int tokenId(Language language) { return row(language).token; }

const std::array<Language, 14>& allCases() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::array<Language, 14> cases = [] {
        std::array<Language, 14> out{};
        for (std::size_t i = 0; i < kLanguages.size(); ++i) out[i] = kLanguages[i].language;
        return out;
    }();
    return cases;
}

std::vector<int> promptTokens(Language language) {
    using namespace SpecialTokens;
    const int token = tokenId(language);
    // The language token goes in twice. English gives 10, 20, 13764, 7, 4, 16, 62, 62, 5, 9, 11,
    // 13.
    return {10, 20, startOfPromptTokenId, startOfTranscriptTokenId, startOfContextTokenId, emotionUndefinedTokenId,
            token, token, punctuationTokenId, noInverseNormalisationTokenId, noTimestampTokenId, noDiarizeTokenId};
}

} // namespace sonexa::CohereAsrConfig
