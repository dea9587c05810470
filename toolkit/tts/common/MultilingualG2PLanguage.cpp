/*
 * Maps languages to and from text through one constant table, whose rows tie a language to its
 * code and to the two voice prefixes that select it. The lookups scan that table from the top, and
 * promptPrefix builds its tag on rawValue. Nothing here changes at run time, so the functions can
 * be called in any order.
 */
#include "toolkit/tts/common/MultilingualG2PLanguage.h"

#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa::MultilingualG2PLanguages {

namespace {
struct Row {
    MultilingualG2PLanguage language;
    const char* code;
    const char* prefixes[2];
};
// A new enumerator needs a row here and also an entry in allCases, which keeps its own list; the
// compiler reports neither omission.
constexpr Row rows[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
};
} // namespace

const std::array<MultilingualG2PLanguage, 9>& allCases() {
    static constexpr std::array<MultilingualG2PLanguage, 9> cases{
        MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
        MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
        MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
        MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
        MultilingualG2PLanguage::mandarinChinese};
    return cases;
}

std::string rawValue(MultilingualG2PLanguage language) {
    for (const Row& row : rows)
        if (row.language == language) return row.code;
    // Only a value without a row gets here, and promptPrefix would then build "<>: ".
    return {};
}

std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view raw) {
    for (const Row& row : rows)
        if (raw == row.code) return row.language;
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> forVoice(std::string_view voice) {
    const auto spans = UnicodeText::characterSpans(voice);
    if (spans.size() < 2) return std::nullopt;
    // The cut falls at the byte where the second character ends, so "af_heart" gives "af" and a
    // multi-byte character is compared whole.
    const std::string_view prefix = voice.substr(0, spans[1].end);
    for (const Row& row : rows)
        for (const char* candidate : row.prefixes)
            if (prefix == candidate) return row.language;
    return std::nullopt;
}

std::string promptPrefix(MultilingualG2PLanguage language) { return "<" + rawValue(language) + ">: "; }

} // namespace sonexa::MultilingualG2PLanguages
