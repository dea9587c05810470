#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLModel.h"
#include "toolkit/shared/download/DownloadUtils.h"

namespace sonexa {

// The two compiled models of the chunked diarizer and how to obtain them: from the diarizer's model
// repository (downloading what is missing, repairing a broken copy) or from two given folders.
// Failures: DiarizerError(modelDownloadFailed) when a model is missing from what was loaded; the
// loader's and the platform's errors unchanged. Thread rule: a plain value sharing two immutable models.
struct DiarizerModels {
    std::shared_ptr<platform::MLModel> segmentationModel; // "pyannote_segmentation.mlmodelc"
    std::shared_ptr<platform::MLModel> embeddingModel;    // "wespeaker_v2.mlmodelc"
    double compilationDuration = 0;                       // seconds from the start of the fetch to both loaded

    // {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}.
    static const std::set<std::string>& requiredModels();
    // "speaker-diarization" below the toolkit's models folder; not created here.
    static std::filesystem::path defaultModelsDirectory();
    // Low-precision GPU accumulation on; CPU and Neural Engine when "CI" is set, else all units.
    static platform::MLModelConfiguration defaultConfiguration();
    // The folder the models are kept in for a requested directory: the default directory when none
    // is given; a given directory named "speaker-diarization" itself; otherwise the folder
    // "speaker-diarization" inside the given one. Never outside what the caller gave.
    static std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);

    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                           const std::optional<platform::MLModelConfiguration>& configuration =
                                               std::nullopt,
                                           const DownloadUtils::ProgressHandler& progress = {});
    static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                   const DownloadUtils::ProgressHandler& progress = {});
    static DiarizerModels prepare(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                  const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                  const DownloadUtils::ProgressHandler& progress = {});
    // Loads exactly these two compiled model folders; nothing is downloaded.
    static DiarizerModels load(const std::filesystem::path& segmentationURL, const std::filesystem::path& embeddingURL,
                               const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt);
};

} // namespace sonexa
