#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonexa {

// The languages of the multilingual grapheme-to-phoneme model, with their codes ("eng-us" ...).
// Thread rule: a plain value.
enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

namespace MultilingualG2PLanguages {
const std::array<MultilingualG2PLanguage, 9>& allCases();
std::string rawValue(MultilingualG2PLanguage language);
// Exact, case-sensitive.
std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view raw);
// From the first two characters of a voice identifier ("af_heart" is American English).
std::optional<MultilingualG2PLanguage> forVoice(std::string_view voice);
// "<" + code + ">: ".
std::string promptPrefix(MultilingualG2PLanguage language);
} // namespace MultilingualG2PLanguages

} // namespace sonexa
