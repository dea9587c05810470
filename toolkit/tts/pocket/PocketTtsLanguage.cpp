/*
 * Maps each language to its raw name and back through one table, and derives the repository folder
 * and layer count from that name. The table is constant, so the functions need no set-up and no
 * locking.
 */
#include "toolkit/tts/pocket/PocketTtsLanguage.h"

namespace sonexa::PocketTtsLanguages {

namespace {
struct Row {
    PocketTtsLanguage language;
    const char* raw;
};
// Each enumerator has one row, and the row order is the order of allCases. A new language needs a
// row here, or rawValue returns an empty string for it and fromRawValue cannot find it.
constexpr Row rows[] = {
    {PocketTtsLanguage::english, "english"},       {PocketTtsLanguage::french24L, "french_24l"},
    {PocketTtsLanguage::german, "german"},         {PocketTtsLanguage::german24L, "german_24l"},
    {PocketTtsLanguage::italian, "italian"},       {PocketTtsLanguage::italian24L, "italian_24l"},
    {PocketTtsLanguage::portuguese, "portuguese"}, {PocketTtsLanguage::portuguese24L, "portuguese_24l"},
    {PocketTtsLanguage::spanish, "spanish"},       {PocketTtsLanguage::spanish24L, "spanish_24l"},
};
} // namespace

std::string rawValue(PocketTtsLanguage language) {
    for (const auto& row : rows)
        if (row.language == language) return row.raw;
    return {};
}

std::optional<PocketTtsLanguage> fromRawValue(std::string_view raw) {
    for (const auto& row : rows)
        if (raw == row.raw) return row.language;
    return std::nullopt;
}

const std::vector<PocketTtsLanguage>& allCases() {
    static const std::vector<PocketTtsLanguage> all = [] {
        std::vector<PocketTtsLanguage> languages;
        for (const auto& row : rows) languages.push_back(row.language);
        return languages;
    }();
    return all;
}

std::string repositoryFolder(PocketTtsLanguage language) { return "v2/" + rawValue(language); }

int transformerLayerCount(PocketTtsLanguage language) {
    // Only the suffix decides: "german_24l" gives 24 and "german" gives 6.
    const auto raw = rawValue(language);
    return raw.ends_with("_24l") ? 24 : 6;
}

} // namespace sonexa::PocketTtsLanguages
