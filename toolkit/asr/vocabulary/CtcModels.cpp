/*
 * Finds, fetches and loads the pair of CTC models together with its token vocabulary, and returns
 * them as one value. There are two routes: download followed by load goes through DownloadUtils
 * and works from the parent of the model folder, while loadDirect reads the given folder itself
 * and compiles a model that does not load as it is. Both routes use the same configuration and end
 * in loadVocabulary. Apart from the logger no state is kept between calls, so download and load
 * are linked only by the folder path and the files on disk.
 */
#include "toolkit/asr/vocabulary/CtcModels.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/ml/AsrModelsError.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

namespace {

// The static is built on the first call, and the language makes concurrent first callers wait for
// it.
const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

// Base-10 with an optional sign, the whole key and nothing else.
std::optional<std::int64_t> tokenId(const std::string& key) {
    std::string_view digits = key;
    // from_chars takes a leading minus but no plus, so the plus is removed here and "+12" gives
    // 12.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // key.front() is reached only when digits is not empty, so key is not empty either. The last
    // test refuses "+-5", which would read as -5 once its plus is gone.
    if (digits.empty() || (digits.front() == '-' && digits.size() == 1) || (key.front() == '+' && digits.front() == '-'))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Stopping before the end means trailing characters, as in "12a", and a number beyond 64 bits
    // sets error. Either way the key is no id.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

platform::MLModelConfiguration defaultConfiguration() {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::string unitsName(platform::MLComputeUnits units) {
    // Without a default branch a compiler can point out an enumerator added later; a value outside
    // the enumeration falls through to the return at the end.
    switch (units) {
    case platform::MLComputeUnits::cpuOnly: return "cpuOnly";
    case platform::MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case platform::MLComputeUnits::all: return "all";
    case platform::MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

// Loads one compiled folder as it is, or compiles it first when it does not load as it is.
std::shared_ptr<platform::MLModel> loadOrCompile(const std::filesystem::path& directory, const std::string& name,
                                                 const platform::MLModelConfiguration& configuration) {
    const std::filesystem::path url = directory / (name + ".mlmodelc");
    std::error_code ignored;
    // A path that cannot be examined counts as missing too, since this overload returns false on
    // an error.
    if (!std::filesystem::exists(url, ignored)) throw AsrModelsError::modelNotFound(name, url);
    try {
        // Any std::exception thrown here leads to compilation, whereas an error of the second
        // load, at the end, reaches the caller.
        auto model = platform::MLModel::load(url, configuration);
        logger().info("Loaded " + name + " directly from: " + url.string());
        return model;
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
    }
    const std::filesystem::path compiled = platform::MLModel::compileModel(url);
    // The compiler writes into a temporary folder of its own, which is ours to remove once loaded.
    struct Cleanup {
        std::filesystem::path folder;
        // Runs after the returned pointer has been built, and also when the second load throws.
        // The whole parent folder goes, so the compiled model must not share it with anything that
        // has to stay. The error code overload keeps a failed removal from throwing out of the
        // destructor.
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } cleanup{compiled.parent_path()};
    return platform::MLModel::load(compiled, configuration);
}

} // namespace

// The repository's folder name comes last, so the parent of this path is the base that download
// and load give to the downloader.
std::filesystem::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::applicationSupportDirectory() / "Sonexa" / "Models" /
           CtcModelVariants::repo(variant).folderName();
}

bool CtcModels::modelsExist(const std::filesystem::path& directory) {
    std::error_code ignored;
    // An error while testing a path counts as a missing file, which sends download on to the
    // downloader.
    for (const char* name : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json"})
        if (!std::filesystem::exists(directory / name, ignored)) return false;
    return true;
}

std::map<std::int64_t, std::string> CtcModels::loadVocabulary(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / "vocab.json";
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) throw AsrModelsError::modelNotFound("vocab.json", file);
    std::ifstream in(file, std::ios::binary);
    // A failed open is not required to set errno, so EIO is used when it is zero.
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "Cannot read " + file.string());
    std::ostringstream contents;
    contents << in.rdbuf();
    const nlohmann::json json = nlohmann::json::parse(contents.str());
    std::map<std::int64_t, std::string> vocabulary;
    // One value that is not a string empties the whole result: {"0": "a", "1": 5} gives no tokens
    // rather than one.
    const bool stringsOnly = json.is_object() && std::all_of(json.begin(), json.end(), [](const nlohmann::json& v) {
                                 return v.is_string();
                             });
    if (stringsOnly) {
        // Keys that are not decimal numbers are skipped. The library walks an object in key order,
        // so of "007" and "7", which are both id 7, the later "7" wins.
        for (const auto& [key, value] : json.items())
            if (const auto id = tokenId(key)) vocabulary[*id] = value.get<std::string>();
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

std::filesystem::path CtcModels::download(const std::optional<std::filesystem::path>& directory,
                                          CtcModelVariant variant, bool force) {
    const std::filesystem::path target = directory ? *directory : defaultCacheDirectory(variant);
    const std::string name = CtcModelVariants::displayName(variant);
    logger().info("Preparing CTC models (" + name + ") at: " + target.string());
    const std::filesystem::path base = target.parent_path();
    if (force) {
        std::error_code error;
        // symlink_status looks at the link itself, so a dangling link is found as well, and
        // remove_all then deletes the link and not the folder it points to.
        if (std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
            std::filesystem::remove_all(target, error);
            if (error) throw std::filesystem::filesystem_error("Cannot remove the CTC model folder", target, error);
        }
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }
    // The returned models are dropped, as only the files under base are needed here. Without force
    // an incomplete folder arrives at this point as it stands.
    for (const char* model : {ModelNames::CTC::melSpectrogramFile, ModelNames::CTC::audioEncoderFile})
        DownloadUtils::loadModels(CtcModelVariants::repo(variant), {model}, base,
                                  platform::MLComputeUnits::cpuAndNeuralEngine);
    logger().info("Successfully downloaded CTC models (" + name + ")");
    return target;
}

CtcModels CtcModels::load(const std::filesystem::path& directory, CtcModelVariant variant) {
    const std::string name = CtcModelVariants::displayName(variant);
    logger().info("Loading CTC models (" + name + ") from: " + directory.string());
    const platform::MLModelConfiguration configuration = defaultConfiguration();
    // Only the compute units are passed to the downloader; the full configuration is stored in the
    // result.
    auto models = DownloadUtils::loadModels(CtcModelVariants::repo(variant),
                                            {ModelNames::CTC::melSpectrogramFile, ModelNames::CTC::audioEncoderFile},
                                            directory.parent_path(), configuration.computeUnits);
    const auto mel = models.find(ModelNames::CTC::melSpectrogramFile);
    const auto encoder = models.find(ModelNames::CTC::audioEncoderFile);
    // A name may be absent from the map or be there with a null pointer. Both end in
    // loadingFailed, so the two pointers load returns are never null.
    if (mel == models.end() || !mel->second || encoder == models.end() || !encoder->second)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    auto vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models (" + name + ") and vocabulary");
    // The values must follow the order of the members in the struct, because this is aggregate
    // initialization.
    return {mel->second, encoder->second, configuration, std::move(vocabulary), variant};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<std::filesystem::path>& directory, CtcModelVariant variant) {
    // Passing on the folder that download returns means an absent directory is resolved once and
    // load sees the same path.
    return load(download(directory, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const std::filesystem::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + directory.string());
    const platform::MLModelConfiguration configuration = defaultConfiguration();
    // These names must come without the extension, because loadOrCompile appends ".mlmodelc"
    // itself.
    auto mel = loadOrCompile(directory, ModelNames::CTC::melSpectrogram, configuration);
    auto encoder = loadOrCompile(directory, ModelNames::CTC::audioEncoder, configuration);
    logger().info("CTC models loaded with computeUnits: " + unitsName(configuration.computeUnits));
    auto vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
    return {std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant};
}

} // namespace sonexa
