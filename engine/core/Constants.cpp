/*
 * Holds the language names and codes as one compile-time array and serves them as lookup
 * containers built on first call. The code set is derived from the name table, so a row added to
 * the array reaches both. The rest strips the enclosing characters from a special token's text.
 */
#include "engine/core/Constants.h"

#include <utility>

namespace auralex {

namespace {

// Primary names first (one per code, English first), then the alternative names.
constexpr std::pair<const char*, const char*> kLanguages[] = {
    {"english", "en"}, {"chinese", "zh"}, {"german", "de"}, {"spanish", "es"},
    {"russian", "ru"}, {"korean", "ko"}, {"french", "fr"}, {"japanese", "ja"},
    {"portuguese", "pt"}, {"turkish", "tr"}, {"polish", "pl"}, {"catalan", "ca"},
    {"dutch", "nl"}, {"arabic", "ar"}, {"swedish", "sv"}, {"italian", "it"},
    {"indonesian", "id"}, {"hindi", "hi"}, {"finnish", "fi"}, {"vietnamese", "vi"},
    {"hebrew", "he"}, {"ukrainian", "uk"}, {"greek", "el"}, {"malay", "ms"},
    {"czech", "cs"}, {"romanian", "ro"}, {"danish", "da"}, {"hungarian", "hu"},
    {"tamil", "ta"}, {"norwegian", "no"}, {"thai", "th"}, {"urdu", "ur"},
    {"croatian", "hr"}, {"bulgarian", "bg"}, {"lithuanian", "lt"}, {"latin", "la"},
    {"maori", "mi"}, {"malayalam", "ml"}, {"welsh", "cy"}, {"slovak", "sk"},
    {"telugu", "te"}, {"persian", "fa"}, {"latvian", "lv"}, {"bengali", "bn"},
    {"serbian", "sr"}, {"azerbaijani", "az"}, {"slovenian", "sl"}, {"kannada", "kn"},
    {"estonian", "et"}, {"macedonian", "mk"}, {"breton", "br"}, {"basque", "eu"},
    {"icelandic", "is"}, {"armenian", "hy"}, {"nepali", "ne"}, {"mongolian", "mn"},
    {"bosnian", "bs"}, {"kazakh", "kk"}, {"albanian", "sq"}, {"swahili", "sw"},
    {"galician", "gl"}, {"marathi", "mr"}, {"punjabi", "pa"}, {"sinhala", "si"},
    {"khmer", "km"}, {"shona", "sn"}, {"yoruba", "yo"}, {"somali", "so"},
    {"afrikaans", "af"}, {"occitan", "oc"}, {"georgian", "ka"}, {"belarusian", "be"},
    {"tajik", "tg"}, {"sindhi", "sd"}, {"gujarati", "gu"}, {"amharic", "am"},
    {"yiddish", "yi"}, {"lao", "lo"}, {"uzbek", "uz"}, {"faroese", "fo"},
    {"haitian creole", "ht"}, {"pashto", "ps"}, {"turkmen", "tk"}, {"nynorsk", "nn"},
    {"maltese", "mt"}, {"sanskrit", "sa"}, {"luxembourgish", "lb"}, {"myanmar", "my"},
    {"tibetan", "bo"}, {"tagalog", "tl"}, {"malagasy", "mg"}, {"assamese", "as"},
    {"tatar", "tt"}, {"hawaiian", "haw"}, {"lingala", "ln"}, {"hausa", "ha"},
    {"bashkir", "ba"}, {"javanese", "jw"}, {"sundanese", "su"}, {"cantonese", "yue"},
    {"burmese", "my"}, {"valencian", "ca"}, {"flemish", "nl"}, {"haitian", "ht"},
    {"letzeburgesch", "lb"}, {"pushto", "ps"}, {"panjabi", "pa"}, {"moldavian", "ro"},
    {"moldovan", "ro"}, {"sinhalese", "si"}, {"castilian", "es"}, {"mandarin", "zh"},
};

} // namespace

// The lambda runs once, on the first call, and callers share the one table by reference. A
// std::map sorts by name, so the primary-first order of kLanguages is lost: a scan for the name of
// "my" meets "burmese" before "myanmar".
const std::map<std::string, std::string>& Constants::languageTable() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> built;
        // emplace keeps the first entry for a repeated name, so a later row cannot replace an
        // earlier row's code.
        for (const auto& [name, code] : kLanguages) built.emplace(name, code);
        return built;
    }();
    return table;
}

const std::set<std::string>& Constants::languageCodes() {
    static const std::set<std::string> codes = [] {
        std::set<std::string> built;
        // Alternative names repeat a code, and the set collapses them: "romanian", "moldavian" and
        // "moldovan" leave a single "ro".
        for (const auto& entry : languageTable()) built.insert(entry.second);
        return built;
    }();
    return codes;
}

const std::set<char32_t>& Constants::specialTokenDelimiters() {
    static const std::set<char32_t> delimiters{U'<', U'|', U'>'};
    return delimiters;
}

// Takes off any run of delimiters at each end, in any mix, and leaves inner ones alone, so
// "<|a|b|>" gives "a|b". Text without delimiters comes back unchanged.
std::string Constants::trimmingSpecialTokenDelimiters(std::string_view tokenText) {
    // The delimiters are ASCII, so trimming bytes never splits a multi-byte character.
    const auto& delimiters = specialTokenDelimiters();
    size_t begin = 0;
    // end is one past the last kept byte. For "<|en|>" begin stops at 2 and end at 4, which keeps
    // two bytes. In text made only of delimiters begin runs up to end, and the result is empty.
    size_t end = tokenText.size();
    while (begin < end && delimiters.count(static_cast<unsigned char>(tokenText[begin]))) ++begin;
    while (end > begin && delimiters.count(static_cast<unsigned char>(tokenText[end - 1]))) --end;
    return std::string(tokenText.substr(begin, end - begin));
}

} // namespace auralex
