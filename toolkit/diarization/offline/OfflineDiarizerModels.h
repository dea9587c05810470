#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "toolkit/shared/download/DownloadUtils.h"

namespace sonexa {

// The offline diarizer's four compiled models and the PLDA psi vector, as loaded from the
// diarizer repository's "offline" variant (local folder "speaker-diarization" below the models
// folder). Segmentation, embedding and PLDA run on all compute units, the filter bank on the CPU.
// Thread rule: an immutable value; the models may be shared by concurrent runs.
struct OfflineDiarizerModels {
    std::shared_ptr<platform::MLModel> segmentationModel; // "Segmentation.mlmodelc"
    std::shared_ptr<platform::MLModel> fbankModel;        // "FBank.mlmodelc"
    std::shared_ptr<platform::MLModel> embeddingModel;    // "Embedding.mlmodelc"
    std::shared_ptr<platform::MLModel> pldaRhoModel;      // "PldaRho.mlmodelc"
    std::vector<double> pldaPsi;
    double compilationDuration = 0; // seconds the load took, downloads included

    // How compiled models are brought in: DownloadUtils::loadModels unless a caller swaps it.
    using ModelLoader = std::function<std::map<std::string, std::shared_ptr<platform::MLModel>>(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& modelsDirectory,
        platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
        const DownloadUtils::ProgressHandler& progress)>;

    // Downloads what is missing, loads the four models and reads the PLDA parameters. Errors of the
    // download and loading pass through; a model missing from the loader's answer is
    // OfflineDiarizationError (modelNotLoaded "Segmentation", "Embedding", "PldaRho" or "FBank").
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      const DownloadUtils::ProgressHandler& progress = {},
                                      const ModelLoader& loader = {});
    // psi from the first "plda-parameters.json" found in the directory or its repository folders.
    // Throws OfflineDiarizationError (processingFailed), the file's or the JSON parser's error.
    static std::vector<double> loadPLDAParameters(const std::filesystem::path& directory);
    static std::filesystem::path defaultModelsDirectory();
};

} // namespace sonexa
