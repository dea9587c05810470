/*
 * Finds, fetches and loads the model files and vocabulary of one bundle, guided by a
 * ParakeetBundleDescription instead of code per language. chosenEncoder settles which encoder file
 * applies, and both name lists build on it, so download and load agree when given the same
 * useInt8Encoder. download stops early when modelsExist finds the files, and otherwise lets
 * DownloadUtils fetch them. load asks the same service for the models, sorts them into named slots
 * and then reads the vocabulary from the folder. Nothing is kept between calls.
 */
#include "toolkit/asr/families/model_bundles/ParakeetLanguageModels.h"

#include <nlohmann/json.hpp>
#include <fstream>
#include <iterator>

#include "platform/foundation/BoundedJson.h"
#include "toolkit/asr/families/VocabularyKeys.h"
#include "toolkit/shared/ml/AsrModelsError.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa::parakeet_bundle {

namespace fs = std::filesystem;

namespace {

// Uses the overload that reports through an error code, so a path that cannot be examined counts
// as missing instead of throwing. Links are followed, so a link to nothing counts as missing too.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

} // namespace

// useInt8Encoder matters only for bundles that support int8; others get their single encoder
// whatever the caller asks. Where fp32 is wanted but the bundle names no such file, the default
// encoder file is used.
std::pair<std::string, std::string> chosenEncoder(const ParakeetBundleDescription& bundle, bool useInt8Encoder) {
    if (!bundle.supportsInt8Encoder) return {bundle.encoderFileName, "default"};
    if (useInt8Encoder) return {bundle.encoderFileName, "int8"};
    return {bundle.fp32EncoderFileName.value_or(bundle.encoderFileName), "fp32"};
}

std::vector<std::string> downloadNames(const ParakeetBundleDescription& bundle, bool useInt8Encoder,
                                       bool includeOtherEncoder) {
    const auto chosen = chosenEncoder(bundle, useInt8Encoder).first;
    std::vector<std::string> names{bundle.preprocessorFileName, bundle.decoderFileName, chosen};
    // Adds whichever encoder was not chosen. With useInt8Encoder false the chosen file is the fp32
    // one, so encoderFileName is appended; with true it is the reverse. Without an fp32 name there
    // is no second file to add.
    if (bundle.supportsInt8Encoder && includeOtherEncoder && bundle.fp32EncoderFileName)
        names.push_back(chosen == bundle.encoderFileName ? *bundle.fp32EncoderFileName : bundle.encoderFileName);
    if (bundle.jointFileName) names.push_back(*bundle.jointFileName);
    return names;
}

// Lists one encoder only, even if the other was downloaded as well.
std::vector<std::string> loadNames(const ParakeetBundleDescription& bundle, bool useInt8Encoder) {
    std::vector<std::string> names{bundle.preprocessorFileName, chosenEncoder(bundle, useInt8Encoder).first,
                                   bundle.decoderFileName};
    if (bundle.jointFileName) names.push_back(*bundle.jointFileName);
    return names;
}

platform::MLModelConfiguration defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(platform::MLComputeUnits::cpuAndNeuralEngine);
}

fs::path defaultCacheDirectory(const ParakeetBundleDescription& bundle) {
    return MLModelConfigurationUtils::defaultModelsDirectory(bundle.repo);
}

ParakeetLoadedBundle load(const ParakeetBundleDescription& bundle, const fs::path& folder, bool useInt8Encoder,
                          const std::optional<platform::MLModelConfiguration>& configuration,
                          const ProgressHandler& progress) {
    const AppLogger logger(bundle.logCategory);
    logger.info("Loading " + bundle.displayName + " models from: " + folder.string());
    // Only the compute units of this configuration reach the loader; the whole value is kept in
    // the result for callers.
    const platform::MLModelConfiguration used = configuration.value_or(defaultConfiguration());
    const auto [encoderName, encoderKind] = chosenEncoder(bundle, useInt8Encoder);
    const auto names = loadNames(bundle, useInt8Encoder);

    // The service receives the parent of folder together with the repo, so the last component of
    // folder is not passed on, although the vocabulary is read from folder itself.
    auto models = DownloadUtils::loadModels(bundle.repo, names, folder.parent_path(), used.computeUnits, std::nullopt,
                                            progress);
    // Looks a name up without inserting it, so a model the service did not return becomes null and
    // is caught by the checks below.
    auto take = [&](const std::string& name) -> std::shared_ptr<platform::MLModel> {
        const auto found = models.find(name);
        return found == models.end() ? nullptr : found->second;
    };
    ParakeetLoadedBundle loaded;
    loaded.preprocessor = take(bundle.preprocessorFileName);
    loaded.encoder = take(encoderName);
    loaded.decoder = take(bundle.decoderFileName);
    if (!loaded.preprocessor || !loaded.encoder || !loaded.decoder)
        throw AsrModelsError::loadingFailed("Failed to load " + bundle.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    // Checked apart from the other three because a null joint is valid, but only for a bundle that
    // names no joint file.
    if (bundle.jointFileName) {
        loaded.joint = take(*bundle.jointFileName);
        if (!loaded.joint) throw AsrModelsError::loadingFailed("Failed to load " + bundle.displayName + " joint model");
    }
    logger.info("Loaded preprocessor, encoder (" + encoderKind + "), decoder" + (loaded.joint ? ", and joint" : ""));
    // Read after the models, so a missing or malformed vocabulary throws only once they have
    // loaded.
    loaded.vocabulary = loadVocabulary(bundle, folder);
    logger.info("Successfully loaded " + bundle.displayName + " models with " + std::to_string(loaded.vocabulary.size()) +
                " tokens");
    loaded.configuration = used;
    loaded.blankId = bundle.blankId;
    return loaded;
}

// Accepts two JSON shapes: ["a","b"] maps 0 to "a" and 1 to "b", while {"5":"x"} maps 5 to "x".
ParakeetVocabulary loadVocabulary(const ParakeetBundleDescription& bundle, const fs::path& folder) {
    const fs::path file = folder / bundle.vocabularyFileName;
    // Tested before opening so that a missing file is reported as modelNotFound, while one that
    // exists but cannot be opened gives a system_error.
    if (!pathExists(file)) throw AsrModelsError::modelNotFound(bundle.vocabularyFileName, file);
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) throw std::system_error(EIO, std::generic_category(), "Cannot read " + file.string());

    const nlohmann::json json = platform::boundedjson::parseOrDiscarded(text);
    // One value that is not a string rejects the whole file. An empty array or object passes,
    // giving an empty vocabulary and no error. For an object, this loop visits the values, not the
    // keys.
    auto allStrings = [](const nlohmann::json& container) {
        for (const auto& element : container)
            if (!element.is_string()) return false;
        return true;
    };
    ParakeetVocabulary vocabulary;
    if (json.is_array() && allStrings(json)) {
        for (std::size_t i = 0; i < json.size(); ++i) vocabulary[static_cast<int64_t>(i)] = json[i].get<std::string>();
    } else if (json.is_object() && allStrings(json)) {
        // Keys that do not yield an id are skipped silently, so the result may hold fewer entries
        // than the file.
        for (const auto& [key, value] : json.items())
            if (const auto id = parseDecimalId(key)) vocabulary[*id] = value.get<std::string>();
    } else {
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    }
    AppLogger(bundle.logCategory)
        .info("Loaded " + bundle.displayName + " vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
              file.string());
    return vocabulary;
}

fs::path download(const ParakeetBundleDescription& bundle, const std::optional<fs::path>& target, bool useInt8Encoder,
                  bool includeOtherEncoder, bool force, const ProgressHandler& progress) {
    const AppLogger logger(bundle.logCategory);
    const fs::path folder = target.value_or(defaultCacheDirectory(bundle));
    logger.info("Preparing " + bundle.displayName + " models at: " + folder.string());
    if (force) {
        // The link test catches a dangling link, which pathExists reports as missing. remove_all
        // deletes a link itself and leaves its target alone.
        if (pathExists(folder) || fs::is_symlink(folder)) fs::remove_all(folder);
    } else if (modelsExist(bundle, folder)) {
        logger.info(bundle.displayName + " models already present at: " + folder.string());
        return folder;
    }
    // The returned models are dropped; the call is made for the files it leaves on disk.
    DownloadUtils::loadModels(bundle.repo, downloadNames(bundle, useInt8Encoder, includeOtherEncoder), folder.parent_path(), platform::MLComputeUnits::cpuAndNeuralEngine,
                              std::nullopt, progress);
    logger.info("Successfully downloaded " + bundle.displayName + " models");
    return folder;
}

// Tests presence only, not content. The vocabulary counts as well, so download does not stop early
// while that file is missing.
bool modelsExist(const ParakeetBundleDescription& bundle, const fs::path& folder) {
    // With two encoders either one is enough, since the caller's choice is not known here.
    if (bundle.supportsInt8Encoder && bundle.fp32EncoderFileName) {
        if (!pathExists(folder / bundle.encoderFileName) && !pathExists(folder / *bundle.fp32EncoderFileName)) return false;
    } else if (!pathExists(folder / bundle.encoderFileName)) {
        return false;
    }
    if (!pathExists(folder / bundle.preprocessorFileName) || !pathExists(folder / bundle.decoderFileName)) return false;
    if (bundle.jointFileName && !pathExists(folder / *bundle.jointFileName)) return false;
    return pathExists(folder / bundle.vocabularyFileName);
}

} // namespace sonexa::parakeet_bundle
