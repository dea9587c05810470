#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/tts/magpie/MagpieTypes.h"

// Makes the Magpie repository available locally: the four required entries, the optional prefill
// model and the tokenizer files of the wanted languages. Whatever exists locally counts as present.
// Thread rule: stateless functions; calls block.
namespace sonexa {

namespace MagpieTokenizerFiles {
std::string tokenizerName(MagpieLanguage language);
std::vector<std::string> files(MagpieLanguage language);
} // namespace MagpieTokenizerFiles

namespace MagpieResourceDownloader {
// ~/.cache/sonexa/Models, created when missing.
std::filesystem::path defaultModelsDirectory();
// Returns the repository folder, models root / "magpie-tts".
std::filesystem::path downloadModels(const std::set<MagpieLanguage>& languages,
                                     const std::optional<std::filesystem::path>& directory, bool includePrefill,
                                     const DownloadUtils::ProgressHandler& progress = {});
void downloadTokenizerFiles(MagpieLanguage language, const std::filesystem::path& repository);
inline std::filesystem::path constantsDirectory(const std::filesystem::path& repository) {
    return repository / "constants";
}
inline std::filesystem::path tokenizerDirectory(const std::filesystem::path& repository) {
    return repository / "tokenizer";
}
} // namespace MagpieResourceDownloader

} // namespace sonexa
