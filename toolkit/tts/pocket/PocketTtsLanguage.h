#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonexa {

// The language packs of the PocketTTS repository; equality goes by the raw value.
enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

namespace PocketTtsLanguages {
std::string rawValue(PocketTtsLanguage language);
// Exact, case-sensitive match of a raw value.
std::optional<PocketTtsLanguage> fromRawValue(std::string_view raw);
const std::vector<PocketTtsLanguage>& allCases();
// "v2/" + raw value: the pack's folder in the repository and below the local repository folder.
std::string repositoryFolder(PocketTtsLanguage language);
// 24 for the "_24l" packs, 6 otherwise.
int transformerLayerCount(PocketTtsLanguage language);
} // namespace PocketTtsLanguages

} // namespace sonexa
