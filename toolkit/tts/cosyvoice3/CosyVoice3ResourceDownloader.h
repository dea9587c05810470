#pragma once

#include "toolkit/shared/download/DownloadUtils.h"

#include <filesystem>
#include <optional>
#include <string>

namespace sonexa {

// Brings the needed parts of "Tidewell/CosyVoice3-0.5B-coreml" into <base>/Models/cosyvoice3, skipping
// whatever already exists (existence is all that counts). Errors of the download services and of the
// file system pass unchanged; files fetched before a failure stay.
// Thread rule: stateless; calls may run at once on any threads.
namespace CosyVoice3ResourceDownloader {

struct TextFrontendPaths {
    std::filesystem::path tokenizerDirectory;
    std::filesystem::path runtimeEmbeddingsFile;
    std::filesystem::path specialTokensFile;
};

inline constexpr const char* repositoryId = "Tidewell/CosyVoice3-0.5B-coreml";

// The four compiled bundles and the speech-embedding table; returns the repository folder. Without a
// base folder the speech-synthesis cache folder is used.
std::filesystem::path downloadModels(const std::optional<std::filesystem::path>& baseDirectory = std::nullopt,
                                     const DownloadUtils::ProgressHandler& progress = {});
// The tokenizer folder and the runtime text-embedding table.
TextFrontendPaths downloadTextFrontendAssets(const std::filesystem::path& repositoryDirectory);
// "voices/<id>.safetensors" and its sidecar "voices/<id>.json"; returns the tensor file. Ids other
// than letters, digits, "-" and "_" are CosyVoice3Error::invalidShape before any file access.
std::filesystem::path downloadVoice(const std::string& voiceId, const std::filesystem::path& repositoryDirectory);
std::filesystem::path downloadRepoFile(const std::string& subdirectory, const std::string& fileName,
                                       const std::filesystem::path& repositoryDirectory,
                                       const std::string& description);

bool isValidVoiceId(const std::string& voiceId);

} // namespace CosyVoice3ResourceDownloader
} // namespace sonexa
