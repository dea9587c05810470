/*
 * Locates, downloads, checks and loads the model files and vocabulary of one speech recognition
 * family. Paths are resolved through baseOf() and familyFolder(), so the different operations
 * agree on where a family lives. download() returns early when modelsExist() finds everything, and
 * otherwise fetches the files of downloadSpecs() one by one; load() loads the front end from
 * modelSpecs(), then decoder, joint, optional CTC head and finally the vocabulary. Both refuse
 * ctcZhCn, while the path and file name lookups still answer for it with version-2 names.
 */
#include "toolkit/asr/offline/AsrModels.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/ml/AsrModelsError.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

namespace {

const AppLogger& logger() {
    // Built on the first call, which C++ makes thread-safe, so the logger does not depend on the
    // initialisation order of other statics.
    static const AppLogger instance("AsrModels");
    return instance;
}

// "/a/b/" and "/a/b" name the same directory.
fs::path withoutTrailingSeparator(const fs::path& directory) {
    // "/a/b/" has an empty last component, so one step to the parent gives "/a/b". The parent of
    // the root is the root itself, so the root comparison is what ends the loop for "/".
    fs::path path = directory;
    while (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    return path;
}

// Separators are stripped first because parent_path() of "/a/b/" is "/a/b", not "/a", which would
// put the family folder one level too deep. A single relative name such as "models" has an empty
// parent, so the result is then relative to the working directory.
fs::path baseOf(const fs::path& directory) { return withoutTrailingSeparator(directory).parent_path(); }

// The vocabulary is not relied on to be in these sets: modelsExist() tests it separately.
std::vector<std::string> requiredFiles(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v3: {
        const auto& set = ModelNames::ASR::requiredModels();
        return {set.begin(), set.end()};
    }
    case AsrModelVersion::tdtCtc110m: {
        const auto& set = ModelNames::ASR::requiredModelsTdtCtc();
        return {set.begin(), set.end()};
    }
    case AsrModelVersion::tdtJa: {
        const auto& set = ModelNames::TDTJa::requiredModels();
        return {set.begin(), set.end()};
    }
    case AsrModelVersion::v2:
    case AsrModelVersion::ctcZhCn: break;
    }
    // Serves v2 and also ctcZhCn, so modelsExist() can answer for a family that download() and
    // load() reject.
    const auto& set = ModelNames::ASR::requiredModelsV2();
    return {set.begin(), set.end()};
}

// Tests the entry itself and does not follow links, so a link whose target is gone still counts as
// present and a forced download removes it. The error_code overload keeps a failed lookup from
// throwing.
bool somethingAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Case names of version-2 files stand in for the CTC-only family, which has no transducer files.
std::string decoderFileOf(AsrModelVersion version) {
    return AsrModelVersions::decoderFile(version == AsrModelVersion::ctcZhCn ? AsrModelVersion::v2 : version);
}
std::string jointFileOf(AsrModelVersion version) {
    return AsrModelVersions::jointFile(version == AsrModelVersion::ctcZhCn ? AsrModelVersion::v2 : version);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// plain char can hold for non-ASCII bytes in a path.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

std::string computeUnitsName(MLComputeUnits units) {
    switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

const std::set<std::string>& AsrModels::requiredModelNames() {
    // Copied once into a static, so the returned reference stays valid for callers that keep it.
    static const std::set<std::string> names = ModelNames::ASR::requiredModelsV2();
    return names;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(AsrModelVersions::repo(version));
}

platform::MLModelConfiguration AsrModels::defaultConfiguration(bool allowLowPrecisionAccumulationOnGPU) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = std::getenv("CI") ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecisionAccumulationOnGPU;
    return configuration;
}

// The order of the list is the order of the downloads. tdtCtc110m has no encoder entry, and its
// preprocessor, which does the encoder's work too, is given the neural engine instead of the CPU
// alone.
std::vector<AsrModels::DownloadSpec> AsrModels::downloadSpecs(AsrModelVersion version) {
    if (version == AsrModelVersion::tdtCtc110m)
        return {{ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuAndNeuralEngine},
                {ModelNames::ASR::decoderFile, MLComputeUnits::cpuAndNeuralEngine},
                {ModelNames::ASR::jointFile, MLComputeUnits::cpuAndNeuralEngine}};
    return {{ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuOnly},
            {ModelNames::ASR::encoderFile, MLComputeUnits::cpuAndNeuralEngine},
            {decoderFileOf(version), MLComputeUnits::cpuAndNeuralEngine},
            {jointFileOf(version), MLComputeUnits::cpuAndNeuralEngine}};
}

// Covers the front end only; load() fetches decoder and joint separately. With a separate encoder
// the preprocessor stays on the CPU whatever the configuration says, and only the encoder follows
// the caller's compute units.
std::vector<AsrModels::ModelSpec> AsrModels::modelSpecs(const platform::MLModelConfiguration& configuration,
                                                         AsrModelVersion version) {
    if (version == AsrModelVersion::tdtCtc110m) return {{ModelNames::ASR::preprocessorFile, configuration.computeUnits}};
    return {{ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuOnly},
            {ModelNames::ASR::encoderFile, configuration.computeUnits}};
}

// The last component of the directory is dropped without being looked at: for "/m/x" the result is
// "/m/" followed by the family's folder name, whatever x is.
fs::path AsrModels::familyFolder(const fs::path& directory, AsrModelVersion version) {
    return baseOf(directory) / AsrModelVersions::repo(version).folderName();
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             const ProgressHandler& progress) {
    if (version == AsrModelVersion::ctcZhCn)
        throw AsrModelsError::downloadFailed("CTC-only model " + toString(version) +
                                             " must be downloaded via its dedicated model class (e.g., CtcZhCnModels)");
    const fs::path target = directory.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path base = baseOf(target);
    if (force) {
        if (somethingAt(target)) fs::remove_all(target);
    } else if (modelsExist(target, version)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }
    // One call per file lets each have its own compute units. The loaded models are dropped, as
    // only the fetched files matter here. If a call throws, files from earlier calls stay on disk,
    // and the next unforced download() goes through the whole list again because modelsExist() is
    // still false.
    for (const DownloadSpec& item : downloadSpecs(version))
        DownloadUtils::loadModels(AsrModelVersions::repo(version), {item.fileName}, base, item.computeUnits,
                                  std::nullopt, progress);
    logger().info("Successfully downloaded ASR models");
    return target;
}

AsrModels AsrModels::load(const fs::path& directory, const std::optional<platform::MLModelConfiguration>& configuration,
                          AsrModelVersion version, const ProgressHandler& progress) {
    if (version == AsrModelVersion::ctcZhCn)
        throw AsrModelsError::loadingFailed("CTC-only model " + toString(version) +
                                            " must be loaded via its dedicated manager class (e.g., CtcZhCnManager)");
    logger().info("Loading ASR models from: " + directory.string());
    platform::MLModelConfiguration config;
    if (configuration) {
        config = *configuration;
    } else {
        // Used when the caller passes no configuration. Unlike defaultConfiguration(), this choice
        // does not look at the CI environment variable.
        config.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
        config.allowLowPrecisionAccumulationOnGPU = true;
    }
    const fs::path base = baseOf(directory);
    const Repo repo = AsrModelVersions::repo(version);

    // Returns null when the loader's result lacks the name, so each caller below decides whether
    // that is fatal. Exceptions from the loader pass straight through.
    auto loadOne = [&](const std::string& name, MLComputeUnits units) -> std::shared_ptr<platform::MLModel> {
        auto models = DownloadUtils::loadModels(repo, {name}, base, units, std::nullopt, progress);
        const auto found = models.find(name);
        return found == models.end() ? nullptr : found->second;
    };

    std::map<std::string, std::shared_ptr<platform::MLModel>> kept;
    for (const ModelSpec& item : modelSpecs(config, version)) {
        if (auto model = loadOne(item.fileName, item.computeUnits)) {
            kept[item.fileName] = model;
            logger().info("Loaded " + item.fileName + " with compute units: " + computeUnitsName(item.computeUnits));
        }
    }
    AsrModels models;
    models.version = version;
    models.configuration = config;
    // operator[] yields a null pointer for a name that was not kept, so a model that failed to
    // appear is caught by the null tests that follow.
    models.preprocessor = kept[ModelNames::ASR::preprocessorFile];
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    // For tdtCtc110m modelSpecs() never lists the encoder, so this stays null by design and the
    // test below lets it pass.
    models.encoder = kept[ModelNames::ASR::encoderFile];
    if (!models.encoder && version != AsrModelVersion::tdtCtc110m)
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");

    // The plain lookup is enough here, without the version-2 substitution, because ctcZhCn was
    // rejected at the top.
    const std::string decoderName = AsrModelVersions::decoderFile(version);
    models.decoder = loadOne(decoderName, config.computeUnits);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    const std::string jointName = AsrModelVersions::jointFile(version);
    models.joint = loadOne(jointName, config.computeUnits);
    if (!models.joint)
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + jointName +
            (version == AsrModelVersion::v3
                 ? " (required for v3; delete the models directory to force a fresh download)"
                 : ""));
    logger().info("Loaded " + jointName);

    // The CTC head is optional. A local copy is tried first, then the repository, and a failure in
    // either is logged and swallowed so that the rest of the set still loads. Users of the result
    // must therefore test ctcHead for null even for tdtCtc110m.
    if (version == AsrModelVersion::tdtCtc110m) {
        const fs::path local = base / Repo(Repo::parakeetTdtCtc110m).folderName() / ModelNames::ASR::ctcHeadFile;
        if (somethingAt(local)) {
            try {
                // Only the compute units are carried over; the other settings keep their defaults.
                platform::MLModelConfiguration headConfiguration;
                headConfiguration.computeUnits = config.computeUnits;
                models.ctcHead = platform::MLModel::load(local, headConfiguration);
                logger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const std::exception&) {
                logger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        // Also reached when a local head exists but failed to load, so a broken local copy does
        // not rule out the repository's.
        if (!models.ctcHead) {
            try {
                auto head = DownloadUtils::loadModels(Repo::parakeetCtc110m, {ModelNames::ASR::ctcHeadFile}, base,
                                                      config.computeUnits, std::nullopt, progress);
                if (auto found = head.find(ModelNames::ASR::ctcHeadFile); found != head.end()) {
                    models.ctcHead = found->second;
                    logger().info("[Beta] Loaded CTC head model from HF repo");
                }
            } catch (const std::exception& error) {
                logger().warning(std::string("CTC head model not available: ") + error.what());
            }
        }
    }

    // Done last and without a download call of its own: the file must be in the family folder by
    // now, otherwise modelNotFound ends the load after the models have already been loaded.
    models.vocabulary = loadVocabulary(directory, version);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::loadFromCache(const std::optional<platform::MLModelConfiguration>& configuration,
                                   AsrModelVersion version, const ProgressHandler& progress) {
    return load(defaultCacheDirectory(version), configuration, version, progress);
}

AsrModels AsrModels::loadDefault(const std::optional<fs::path>& directory,
                                 const std::optional<platform::MLModelConfiguration>& configuration,
                                 const ProgressHandler& progress) {
    // The family is fixed to v3 for both the default directory and the load; a given directory's
    // name is not used to detect another one.
    return load(directory.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3,
                progress);
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<platform::MLModelConfiguration>& configuration,
                                     AsrModelVersion version, const ProgressHandler& progress) {
    // The returned path is the given directory or the default one, so load() resolves the same
    // family folder that was just filled.
    const fs::path target = download(directory, false, version, progress);
    return load(target, configuration, version, progress);
}

// One missing file is enough for false, so a partly finished download counts as absent and is
// resumed by download().
bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version) {
    const fs::path folder = familyFolder(directory, version);
    for (const std::string& name : requiredFiles(version))
        if (!somethingAt(folder / name)) return false;
    return somethingAt(folder / AsrModelVersions::vocabularyFile(version));
}

AsrModelVersion AsrModels::detectVersion(const fs::path& directory) {
    // The whole path is searched, not only its last component, so a parent folder can decide the
    // result. The first hit wins, which makes the candidate order matter when a path contains
    // several folder names. ctcZhCn is not a candidate and is never returned.
    const std::string path = lowercased(directory.string());
    for (AsrModelVersion candidate :
         {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtJa}) {
        if (path.find(lowercased(AsrModelVersions::repo(candidate).folderName())) != std::string::npos) return candidate;
    }
    return AsrModelVersion::v3;
}

// Checks the default folder only. Existence is tested first, then each model is loaded once and
// dropped; the vocabulary is tested for existence but not parsed.
bool AsrModels::isModelValid(AsrModelVersion version) {
    const fs::path folder = defaultCacheDirectory(version);
    if (!modelsExist(folder, version)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    const fs::path family = familyFolder(folder, version);
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    std::vector<std::pair<std::string, std::string>> checks{{"Preprocessor", ModelNames::ASR::preprocessorFile}};
    if (version != AsrModelVersion::tdtCtc110m) checks.emplace_back("Encoder", ModelNames::ASR::encoderFile);
    checks.emplace_back("Decoder", decoderFileOf(version));
    checks.emplace_back("Joint", jointFileOf(version));
    // Calls MLModel::load on the family folder directly rather than going through DownloadUtils as
    // load() does. The label only serves the log message.
    for (const auto& [label, file] : checks) {
        try {
            platform::MLModel::load(family / file, configuration);
        } catch (const std::exception& error) {
            logger().error("Model validation failed: " + label + " - " + error.what());
            return false;
        }
    }
    return true;
}

// A missing file gives modelNotFound, while an unreadable, malformed or wrongly shaped one gives
// loadingFailed, so callers can tell the two apart.
AsrVocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
    const std::string fileName = AsrModelVersions::vocabularyFile(version);
    const fs::path file = familyFolder(directory, version) / fileName;
    if (!somethingAt(file)) {
        logger().warning("Vocabulary file not found at " + file.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(fileName, file);
    }
    nlohmann::json json;
    try {
        std::ifstream stream(file, std::ios::binary);
        // Thrown into the handler below, so a failed open and a parse error end in the same
        // loadingFailed. The detailed cause goes to the log only. An empty file also ends there,
        // because the parser rejects empty text.
        if (!stream) throw std::runtime_error("The file could not be opened for reading");
        std::stringstream contents;
        contents << stream.rdbuf();
        json = nlohmann::json::parse(contents.str());
    } catch (const std::exception& error) {
        logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    AsrVocabulary vocabulary;
    const auto unexpected = [] { return AsrModelsError::loadingFailed("Vocabulary file has unexpected format"); };
    if (json.is_array()) {
        // The position is the id: ["a", "b"] gives 0 for "a" and 1 for "b". A single element that
        // is not a string rejects the whole file, since skipping it would hide a gap in the ids.
        for (std::size_t i = 0; i < json.size(); ++i) {
            if (!json[i].is_string()) throw unexpected();
            vocabulary[static_cast<std::int64_t>(i)] = json[i].get<std::string>();
        }
    } else if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
            // Tested before the key, so a value that is not a string rejects the file even under a
            // key that would have been skipped.
            if (!value.is_string()) throw unexpected();
            std::size_t used = 0;
            std::int64_t id = 0;
            try {
                // stoll skips leading spaces and stops at the first non-digit, so the check below
                // compares how much it used: "12ab" gives 12 with 2 of 4 characters used and is
                // skipped. " 12" uses all 3, which is why the first character is tested as well.
                // An empty or out-of-range key throws and is skipped too.
                id = std::stoll(key, &used, 10);
            } catch (const std::exception&) {
                continue;
            }
            // Decimal digits with an optional sign only: no spaces, no trailing text.
            if (used != key.size() || key.empty() || std::isspace(static_cast<unsigned char>(key[0]))) continue;
            // Keys that spell the same number, such as "7" and "07", share one id, and the later
            // one overwrites the earlier.
            vocabulary[id] = value.get<std::string>();
        }
    } else {
        throw unexpected();
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

} // namespace sonexa
