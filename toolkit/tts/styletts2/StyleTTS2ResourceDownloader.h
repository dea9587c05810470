#pragma once

#include <filesystem>
#include <optional>

#include "toolkit/shared/download/DownloadUtils.h"

namespace sonexa::StyleTTS2ResourceDownloader {

// The bundle folder: <base>/Models/styletts2, with the shared speech-synthesis cache as default base.
std::filesystem::path bundleDirectory(const std::optional<std::filesystem::path>& directory);

// Makes sure every required bundle file is on disk, fetching the repository when one is missing,
// and returns the bundle folder. A download that still leaves a file missing is downloadFailed.
std::filesystem::path downloadBundle(const std::optional<std::filesystem::path>& directory,
                                     const DownloadUtils::ProgressHandler& progress = {});

} // namespace sonexa::StyleTTS2ResourceDownloader
