#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Models.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace sonexa {

// Finds the four models in a repository folder (top level before the model's sub-folder, compiled
// ".mlmodelc" before ".mlpackage"), compiles a package once into a twin beside it, loads them and
// locates the speech-embedding table. Never downloads.
// Thread rule: internally locked; loads run one at a time.
class CosyVoice3ModelStore {
public:
    CosyVoice3ModelStore(std::filesystem::path directory, platform::MLComputeUnits computeUnits);

    // Loads everything once; a later call returns at once. Resolves all five files before loading any.
    void loadIfNeeded();
    // CosyVoice3Error::notInitialized before a completed load.
    CosyVoice3Models models() const;
    std::filesystem::path speechEmbeddingsFile() const;

    const std::filesystem::path& directory() const { return directory_; }

    std::filesystem::path resolveModelURL(const std::string& subdirectory, const std::string& baseName) const;
    std::filesystem::path resolveFileURL(const std::string& subdirectory, const std::string& fileName) const;
    static std::shared_ptr<platform::MLModel> loadModel(const std::filesystem::path& url,
                                                        const platform::MLModelConfiguration& configuration);

private:
    AppLogger logger_;
    std::filesystem::path directory_;
    platform::MLComputeUnits computeUnits_;
    mutable std::mutex mutex_;
    std::optional<CosyVoice3Models> loadedModels_;
    std::optional<std::filesystem::path> speechEmbeddingsURL_;
};

} // namespace sonexa
