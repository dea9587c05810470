#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "toolkit/shared/download/DownloadUtils.h"

namespace sonexa {

// Brings the staged Kokoro files from "Tidewell/kokoro-82m-coreml" onto the disk:
//   <root>/kokoro-82m-coreml/ANE   the seven stage models, "vocab.json", "af_heart.bin" and further
//                                  voice packs "<voice>.bin" (repository folder "ANE")
//   <root>/kokoro                  the grapheme-to-phoneme files (variant "g2p-only")
// Files already present are used as they are. The root defaults to <home>/.cache/sonexa/Models.
// Thread rule: stateless; overlapping calls may both download, and voice packs are written atomically.
namespace KokoroAneResourceDownloader {

// <home>/.cache/sonexa (created when missing) / "Models" (not created here).
std::filesystem::path defaultModelsDirectory();

// The staged model folder; downloads the repository folder when any required file is missing.
std::filesystem::path downloadModels(const std::optional<std::filesystem::path>& modelsDirectory = std::nullopt,
                                     const DownloadUtils::ProgressHandler& progress = {});

// The grapheme-to-phoneme files below <root>/kokoro; quiet when they are all there. Depends on the
// toolkit's downloads only, so other engines can call it without the staged pipeline.
void downloadG2PAssets(const std::optional<std::filesystem::path>& modelsDirectory = std::nullopt,
                       const DownloadUtils::ProgressHandler& progress = {});

// <folder>/<name>.bin, fetched from "ANE/<name>.bin" when missing. The name keeps only letters,
// numbers and "_"; nothing left throws KokoroAneError (downloadFailed, "Invalid voice name: ...").
std::filesystem::path downloadVoicePack(const std::string& voice, const std::filesystem::path& folder);

// The voice name with everything but letters, numbers and "_" removed.
std::string filteredVoiceName(const std::string& voice);

} // namespace KokoroAneResourceDownloader
} // namespace sonexa
