#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/asr/vocabulary/CtcModelVariant.h"

namespace sonexa {

// The CTC model pair of vocabulary boosting: a folder with "MelSpectrogram.mlmodelc",
// "AudioEncoder.mlmodelc" and "vocab.json" (decimal token id -> piece). Copies share the models.
// Every configuration made here has cpuAndNeuralEngine and allows low-precision accumulation.
// Errors: AsrModelsError (modelNotFound, loadingFailed); the downloader's, the file system's,
// the model loader's and the JSON parser's errors pass through unchanged.
// Thread rule: an immutable value; the static operations are stateless and may run on any thread.
struct CtcModels {
    std::shared_ptr<platform::MLModel> melSpectrogram;
    std::shared_ptr<platform::MLModel> encoder;
    platform::MLModelConfiguration configuration;
    std::map<std::int64_t, std::string> vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    // <data folder>/Sonexa/Models/<the variant's folder>; nothing is created.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // True when both model folders and "vocab.json" exist in the folder itself; only paths are tested.
    static bool modelsExist(const std::filesystem::path& directory);
    // Throws AsrModelsError::modelNotFound without "vocab.json", std::system_error when it cannot be
    // read and nlohmann::json::parse_error when it is not JSON; another JSON shape gives an empty map.
    static std::map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& directory);

    // Fetches the pair into `directory` (the default folder when absent) unless it is complete; with
    // `force` whatever is there is removed first. Returns the folder.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                          CtcModelVariant variant, bool force = false);
    // Loads both models through the downloader from the repository folder beside `directory` (its
    // parent is the base), and the vocabulary from `directory` itself.
    static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant);
    static CtcModels loadFromDirectory(const std::filesystem::path& directory, CtcModelVariant variant) {
        return load(directory, variant);
    }
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory, CtcModelVariant variant);
    // Loads the two folders in `directory` without the downloader; a folder that does not load as it
    // is gets compiled and the compiled model loaded.
    static CtcModels loadDirect(const std::filesystem::path& directory, CtcModelVariant variant);
};

} // namespace sonexa
