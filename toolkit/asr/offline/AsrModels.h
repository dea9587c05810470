#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/asr/offline/AsrModelVersion.h"
#include "toolkit/shared/download/DownloadUtils.h"

namespace sonexa {

// Token id to word piece.
using AsrVocabulary = std::unordered_map<std::int64_t, std::string>;

// One loaded transducer model set, and the operations that find, download and load one.
//
// A model directory names the family folder inside a base folder: files, the vocabulary and the
// existence test are looked up in the family's own local folder inside the directory's parent,
// and downloads go to that parent, where the model downloader keeps each repository in its folder.
// Folder of a family: "Preprocessor.mlmodelc", "Encoder.mlmodelc" (not for tdtCtc110m, whose
// preprocessor emits encoder frames), its decoder and joint, and its vocabulary: a JSON array
// (element i is the piece of id i) or an object of decimal ids to pieces.
//
// Thread rule: a value; copies share the loaded models, which serve any number of threads. The
// static operations keep no state and may run on any thread.
struct AsrModels {
    std::shared_ptr<platform::MLModel> encoder; // null for tdtCtc110m
    std::shared_ptr<platform::MLModel> preprocessor;
    std::shared_ptr<platform::MLModel> decoder;
    std::shared_ptr<platform::MLModel> joint;
    std::shared_ptr<platform::MLModel> ctcHead; // only ever set for tdtCtc110m
    platform::MLModelConfiguration configuration;
    AsrVocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    struct DownloadSpec {
        std::string fileName;
        platform::MLComputeUnits computeUnits;
        bool operator==(const DownloadSpec&) const = default;
    };
    struct ModelSpec {
        std::string fileName;
        platform::MLComputeUnits computeUnits;
        bool operator==(const ModelSpec&) const = default;
    };
    using ProgressHandler = DownloadUtils::ProgressHandler;

    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }
    // The version-2 required file set.
    static const std::set<std::string>& requiredModelNames();

    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    // cpuOnly when the environment holds "CI" (any value), else cpuAndNeuralEngine.
    static platform::MLModelConfiguration defaultConfiguration(bool allowLowPrecisionAccumulationOnGPU = true);
    static std::vector<DownloadSpec> downloadSpecs(AsrModelVersion version);
    static std::vector<ModelSpec> modelSpecs(const platform::MLModelConfiguration& configuration,
                                             AsrModelVersion version);

    // Fetches the family's files unless they are present (or `force` removes them first); returns
    // the directory as given (or the default one). Throws AsrModelsError for ctcZhCn before anything
    // else; downloader and file-system errors pass through.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory, bool force,
                                          AsrModelVersion version, const ProgressHandler& progress = {});
    // Loads the set, downloading missing files first. Throws AsrModelsError (loadingFailed,
    // modelNotFound) and passes downloader and file-system errors on.
    static AsrModels load(const std::filesystem::path& directory,
                          const std::optional<platform::MLModelConfiguration>& configuration,
                          AsrModelVersion version, const ProgressHandler& progress = {});
    static AsrModels loadFromDirectory(const std::filesystem::path& directory,
                                       const std::optional<platform::MLModelConfiguration>& configuration,
                                       AsrModelVersion version, const ProgressHandler& progress = {}) {
        return load(directory, configuration, version, progress);
    }
    static AsrModels loadFromCache(const std::optional<platform::MLModelConfiguration>& configuration,
                                   AsrModelVersion version, const ProgressHandler& progress = {});
    static AsrModels loadDefault(const std::optional<std::filesystem::path>& directory,
                                 const std::optional<platform::MLModelConfiguration>& configuration,
                                 const ProgressHandler& progress = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                     const std::optional<platform::MLModelConfiguration>& configuration,
                                     AsrModelVersion version, const ProgressHandler& progress = {});

    // Only paths are tested, never contents.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version);
    static bool modelsExist(const std::filesystem::path& directory) {
        return modelsExist(directory, detectVersion(directory));
    }
    // The family whose folder name the path contains (case ignored); v3 when none does.
    static AsrModelVersion detectVersion(const std::filesystem::path& directory);
    // Loads every model of the default folder on the CPU; false (logged) on the first failure.
    static bool isModelValid(AsrModelVersion version);
    static AsrVocabulary loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version);

    // The family's own folder for a model directory: <parent of directory>/<family folder>.
    static std::filesystem::path familyFolder(const std::filesystem::path& directory, AsrModelVersion version);
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown(<raw>)".
std::string computeUnitsName(platform::MLComputeUnits units);

} // namespace sonexa
