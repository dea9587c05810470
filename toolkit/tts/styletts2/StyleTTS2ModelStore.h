#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/styletts2/StyleTTS2BundleConfig.h"
#include "toolkit/tts/styletts2/StyleTTS2Vocab.h"

namespace sonexa {

// Owns the StyleTTS2 bundle: its folder, the compiled models (each loaded on first request and kept),
// the vocabulary and the bundle description. Every bundle operation before loadIfNeeded succeeded is
// modelNotFound "StyleTTS2 repo not loaded".
// Thread rule: all members are safe from any thread; a model is loaded once even under overlapping
// requests (loading holds the store's lock), the download runs without it.
class StyleTTS2ModelStore {
public:
    explicit StyleTTS2ModelStore(std::optional<std::filesystem::path> directory = std::nullopt);

    std::filesystem::path loadIfNeeded(const DownloadUtils::ProgressHandler& progress = {});

    // The smallest bucket at least `count`, else the largest; callers compare the result themselves.
    static std::int64_t textPredictorBucket(std::int64_t count);
    static std::int64_t decoderBucket(std::int64_t count);

    std::shared_ptr<platform::MLModel> textPredictor(std::int64_t bucket);
    std::shared_ptr<platform::MLModel> diffusionStep();
    std::shared_ptr<platform::MLModel> f0nEnergy();
    std::shared_ptr<platform::MLModel> decoder(std::int64_t bucket);

    std::filesystem::path vocabURL() const;
    std::filesystem::path configURL() const;
    StyleTTS2Vocab vocab();
    // Not validated: that is the caller's step.
    StyleTTS2BundleConfig bundleConfig();
    std::filesystem::path repositoryDirectory() const;

private:
    std::filesystem::path rootLocked() const;
    std::shared_ptr<platform::MLModel> loadModelLocked(const std::string& relativePath, platform::MLComputeUnits units,
                                                       const std::string& name);

    const AppLogger logger_{"com.sonexa.tts", "StyleTTS2ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<platform::MLModel>> textPredictorModels_;
    std::shared_ptr<platform::MLModel> diffusionStepModel_;
    std::shared_ptr<platform::MLModel> f0nEnergyModel_;
    std::map<std::int64_t, std::shared_ptr<platform::MLModel>> decoderModels_;
    std::optional<std::filesystem::path> repoRootDirectory_;
    std::optional<StyleTTS2Vocab> cachedVocab_;
    std::optional<StyleTTS2BundleConfig> cachedBundleConfig_;
};

} // namespace sonexa
