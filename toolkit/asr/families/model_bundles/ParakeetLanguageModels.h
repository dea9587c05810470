#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/MLModel.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/Repo.h"

namespace sonexa {

// What a language-specific bundle declares, read at run time by the shared implementation.
struct ParakeetBundleDescription {
    int blankId = 0;
    Repo repo;
    std::string displayName;
    std::string logCategory;
    std::string preprocessorFileName;
    std::string encoderFileName; // the default encoder; the int8 one where there are two
    std::string decoderFileName;
    std::string vocabularyFileName;
    std::optional<std::string> jointFileName;
    bool supportsInt8Encoder = false;
    std::optional<std::string> fp32EncoderFileName;
};

// A language's bundle: a type with these static members (a null joint or fp32 name means none).
template <typename T>
concept ParakeetLanguageModelConfig = requires {
    { T::blankId } -> std::convertible_to<int>;
    { T::repo } -> std::convertible_to<Repo>;
    { T::displayName } -> std::convertible_to<const char*>;
    { T::logCategory } -> std::convertible_to<const char*>;
    { T::preprocessorFileName } -> std::convertible_to<const char*>;
    { T::encoderFileName } -> std::convertible_to<const char*>;
    { T::decoderFileName } -> std::convertible_to<const char*>;
    { T::vocabularyFileName } -> std::convertible_to<const char*>;
    { T::jointFileName } -> std::convertible_to<const char*>;
    { T::supportsInt8Encoder } -> std::convertible_to<bool>;
    { T::fp32EncoderFileName } -> std::convertible_to<const char*>;
};

// Token id to piece, as read from a bundle's vocabulary file.
using ParakeetVocabulary = std::unordered_map<int64_t, std::string>;

// The loaded models of one bundle. Copies share the model objects.
struct ParakeetLoadedBundle {
    std::shared_ptr<platform::MLModel> preprocessor;
    std::shared_ptr<platform::MLModel> encoder;
    std::shared_ptr<platform::MLModel> decoder;
    std::shared_ptr<platform::MLModel> joint; // null for bundles without one
    platform::MLModelConfiguration configuration;
    ParakeetVocabulary vocabulary;
    int blankId = 0;
};

// The shared implementation over a description. Thread rule: stateless; a logger is made per call,
// and what two calls on one folder do to each other is the download service's concern.
namespace parakeet_bundle {
using ProgressHandler = DownloadUtils::ProgressHandler;
// The encoder file and how the log reports it ("default", "int8" or "fp32").
std::pair<std::string, std::string> chosenEncoder(const ParakeetBundleDescription& bundle, bool useInt8Encoder);
// The compiled models `download` asks for: preprocessor, decoder, the chosen encoder, with
// includeOtherEncoder the other one, then the joint.
std::vector<std::string> downloadNames(const ParakeetBundleDescription& bundle, bool useInt8Encoder,
                                       bool includeOtherEncoder);
// The compiled models `load` asks for: preprocessor, the chosen encoder, decoder, then the joint.
std::vector<std::string> loadNames(const ParakeetBundleDescription& bundle, bool useInt8Encoder);
ParakeetLoadedBundle load(const ParakeetBundleDescription& bundle, const std::filesystem::path& folder,
                          bool useInt8Encoder, const std::optional<platform::MLModelConfiguration>& configuration,
                          const ProgressHandler& progress);
std::filesystem::path download(const ParakeetBundleDescription& bundle, const std::optional<std::filesystem::path>& target,
                               bool useInt8Encoder, bool includeOtherEncoder, bool force, const ProgressHandler& progress);
bool modelsExist(const ParakeetBundleDescription& bundle, const std::filesystem::path& folder);
ParakeetVocabulary loadVocabulary(const ParakeetBundleDescription& bundle, const std::filesystem::path& folder);
platform::MLModelConfiguration defaultConfiguration();
std::filesystem::path defaultCacheDirectory(const ParakeetBundleDescription& bundle);
} // namespace parakeet_bundle

// The Core ML models and vocabulary of one language-specific recogniser, downloaded from the
// bundle's repository when files are missing. Failures are AsrModelsError (modelNotFound for a
// missing vocabulary, loadingFailed for missing models or an unreadable vocabulary); download,
// loading and file errors pass through.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels : ParakeetLoadedBundle {
    using ProgressHandler = DownloadUtils::ProgressHandler;

    static ParakeetBundleDescription description() {
        auto optionalName = [](const char* name) { return name ? std::optional<std::string>(name) : std::nullopt; };
        return ParakeetBundleDescription{
            .blankId = Config::blankId,
            .repo = Config::repo,
            .displayName = Config::displayName,
            .logCategory = Config::logCategory,
            .preprocessorFileName = Config::preprocessorFileName,
            .encoderFileName = Config::encoderFileName,
            .decoderFileName = Config::decoderFileName,
            .vocabularyFileName = Config::vocabularyFileName,
            .jointFileName = optionalName(Config::jointFileName),
            .supportsInt8Encoder = Config::supportsInt8Encoder,
            .fp32EncoderFileName = optionalName(Config::fp32EncoderFileName),
        };
    }

    static ParakeetLanguageModels load(const std::filesystem::path& folder, bool useInt8Encoder,
                                       const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                       const ProgressHandler& progress = {}) {
        return ParakeetLanguageModels{parakeet_bundle::load(description(), folder, useInt8Encoder, configuration, progress)};
    }
    static std::filesystem::path download(const std::optional<std::filesystem::path>& target, bool useInt8Encoder,
                                          bool includeOtherEncoder, bool force, const ProgressHandler& progress = {}) {
        return parakeet_bundle::download(description(), target, useInt8Encoder, includeOtherEncoder, force, progress);
    }
    static ParakeetLanguageModels downloadAndLoad(const std::optional<std::filesystem::path>& target, bool useInt8Encoder,
                                                  const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                                  const ProgressHandler& progress = {}) {
        const auto folder = download(target, useInt8Encoder, false, false, progress);
        return load(folder, useInt8Encoder, configuration, progress);
    }
    static bool modelsExist(const std::filesystem::path& folder) { return parakeet_bundle::modelsExist(description(), folder); }
    static ParakeetVocabulary loadVocabulary(const std::filesystem::path& folder) {
        return parakeet_bundle::loadVocabulary(description(), folder);
    }
    static platform::MLModelConfiguration defaultConfiguration() { return parakeet_bundle::defaultConfiguration(); }
    static std::filesystem::path defaultCacheDirectory() { return parakeet_bundle::defaultCacheDirectory(description()); }
};

} // namespace sonexa
