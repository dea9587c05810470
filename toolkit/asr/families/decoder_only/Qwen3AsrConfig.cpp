/*
 * Ties each language to a code and an English name through one constant table, and finds a
 * language from text by walking the same table. The enumeration's value is the table index, so the
 * enumeration, the table and the count of 30 must change together. Text is tried as a code before
 * it is tried as a name, and an empty optional means neither matched.
 */
#include "toolkit/asr/families/decoder_only/Qwen3AsrConfig.h"

#include <algorithm>

namespace sonexa::Qwen3AsrConfig {

namespace {

struct LanguageRow {
    std::string_view code;
    std::string_view name;
};

// Indexed by the enumeration's value.
constexpr LanguageRow kLanguages[] = {
    {"zh", "Chinese"},    {"en", "English"},   {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},     {"es", "Spanish"},   {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},     {"ru", "Russian"},   {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},    {"hi", "Hindi"},     {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},   {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},    {"el", "Greek"},     {"hu", "Hungarian"},  {"mk", "Macedonian"}, {"ro", "Romanian"},
};

// The unsigned char parameter keeps bytes above 127 positive, so they pass through unchanged; 'E'
// (69) becomes 69 - 65 + 97 = 101, which is 'e'.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return out;
}

} // namespace

const std::array<Language, 30>& allCases() {
    // Built once, on first use. The cast from 0 ... 29 is right only while the enumerators stay
    // consecutive from zero.
    static const std::array<Language, 30> cases = [] {
        std::array<Language, 30> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<Language>(i);
        return out;
    }();
    return cases;
}

std::string_view rawValue(Language language) { return kLanguages[static_cast<std::size_t>(language)].code; }

std::string_view displayName(Language language) { return kLanguages[static_cast<std::size_t>(language)].name; }

std::optional<Language> fromRawValue(std::string_view code) {
    for (Language language : allCases())
        if (rawValue(language) == code) return language;
    return std::nullopt;
}

std::optional<Language> fromString(std::string_view text) {
    // Codes and names are ASCII, so an ASCII lower-casing decides every match.
    const std::string lowered = asciiLower(text);
    // "EN" lowers to "en" and matches here; "ENGLISH" is no code and matches by name below.
    if (auto byCode = fromRawValue(lowered)) return byCode;
    for (Language language : allCases())
        if (asciiLower(displayName(language)) == lowered) return language;
    return std::nullopt;
}

} // namespace sonexa::Qwen3AsrConfig
