#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/ml/MLModel.h"
#include "testing/TestPaths.h"
#include "toolkit/diarization/offline/OfflineDiarizerModels.h"

// The generated offline diarizer models (tools/modelgen/families/OfflineDiarizerModels.cpp).
namespace testsupport {

inline const std::filesystem::path kOfflineModels = testsupport::testModelsDir() / "offline-diarization";
inline const std::filesystem::path kOfflineProbes =
    testsupport::testModelsDir() / "offline-diarization-probes";

inline std::shared_ptr<platform::MLModel> offlineModel(const std::string& name,
                                                       const std::filesystem::path& folder = kOfflineModels) {
    return platform::MLModel::load(folder / (name + ".mlmodelc"));
}

// The four models and psi as a caller that loads them itself would install them.
inline sonexa::OfflineDiarizerModels offlineModels() {
    sonexa::OfflineDiarizerModels models;
    models.segmentationModel = offlineModel("Segmentation");
    models.fbankModel = offlineModel("FBank");
    models.embeddingModel = offlineModel("Embedding");
    models.pldaRhoModel = offlineModel("PldaRho");
    models.pldaPsi = sonexa::OfflineDiarizerModels::loadPLDAParameters(kOfflineModels);
    return models;
}

// A model hub folder holding the diarizer repository with the generated offline files.
inline void stageOfflineRepository(const std::filesystem::path& hub) {
    const auto repo = hub / "Tidewell" / "speaker-diarization-coreml";
    std::filesystem::create_directories(repo);
    std::filesystem::copy(kOfflineModels, repo, std::filesystem::copy_options::recursive);
}

} // namespace testsupport
