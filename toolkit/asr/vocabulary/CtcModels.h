#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "toolkit/asr/vocabulary/CtcModelVariant.h"

namespace sonexa {

// The CTC model pair of vocabulary boosting: a folder with "MelSpectrogram.mlmodelc",
// "AudioEncoder.mlmodelc" and "vocab.json" (decimal token id -> piece).
// Thread rule: the operations are stateless and may run on any thread.
class CtcModels {
public:
    // <data folder>/Sonexa/Models/<the variant's folder>; nothing is created.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // True when both model folders and "vocab.json" exist in the folder itself; only paths are tested.
    static bool modelsExist(const std::filesystem::path& directory);
    // Throws AsrModelsError::modelNotFound without "vocab.json", std::system_error when it cannot be
    // read and nlohmann::json::parse_error when it is not JSON; another JSON shape gives an empty map.
    static std::map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& directory);
};

} // namespace sonexa
