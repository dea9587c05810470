/*
 * Turns a local repository folder into four loaded Core ML models and the path of the
 * speech-embedding table. loadIfNeeded resolves the paths, loads each model through loadModel, and
 * publishes the results under the mutex that both getters take. Until that has succeeded once, the
 * getters throw. The resolve functions and loadModel take no lock and touch no mutable member.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3ModelStore.h"

#include "platform/ml/MLModel.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Constants.h"

#include <chrono>
#include <cstdio>

namespace sonexa {

namespace fs = std::filesystem;
namespace Files = CosyVoice3Constants::Files;

CosyVoice3ModelStore::CosyVoice3ModelStore(fs::path directory, platform::MLComputeUnits computeUnits)
    : logger_("com.sonexa.tts", "CosyVoice3ModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

fs::path CosyVoice3ModelStore::resolveModelURL(const std::string& subdirectory, const std::string& baseName) const {
    // The order is the priority. For "Flow-N250-fp16" the top-level .mlmodelc wins, then the
    // top-level .mlpackage, and after these the same two names in the sub-folder. So a top-level
    // package is preferred to a compiled model in the sub-folder.
    const fs::path candidates[] = {directory_ / (baseName + ".mlmodelc"), directory_ / (baseName + ".mlpackage"),
                                   directory_ / subdirectory / (baseName + ".mlmodelc"),
                                   directory_ / subdirectory / (baseName + ".mlpackage")};
    std::string tried;
    for (const auto& candidate : candidates) {
        if (fs::exists(candidate)) return candidate;
        tried += (tried.empty() ? "" : ", ") + candidate.string();
    }
    throw CosyVoice3Error::modelFileNotFound(tried);
}

fs::path CosyVoice3ModelStore::resolveFileURL(const std::string& subdirectory, const std::string& fileName) const {
    // The sub-folder comes first here, the reverse of the order used for models.
    const fs::path candidates[] = {directory_ / subdirectory / fileName, directory_ / fileName};
    for (const auto& candidate : candidates)
        if (fs::exists(candidate)) return candidate;
    throw CosyVoice3Error::modelFileNotFound(candidates[0].string() + ", " + candidates[1].string());
}

std::shared_ptr<platform::MLModel> CosyVoice3ModelStore::loadModel(const fs::path& url,
                                                                   const platform::MLModelConfiguration& configuration) {
    if (url.extension() == ".mlmodelc") return platform::MLModel::load(url, configuration);
    // The twin keeps the package's stem: "HiFT-T500-fp16.mlpackage" gives
    // "HiFT-T500-fp16.mlmodelc" in the same folder, where resolveModelURL looks first on the next
    // run.
    const fs::path compiled = url.parent_path() / (url.stem().string() + ".mlmodelc");
    if (fs::exists(compiled)) return platform::MLModel::load(compiled, configuration);
    const fs::path temporary = platform::MLModel::compileModel(url);
    std::error_code ignored;
    // A rename cannot replace a non-empty folder, so the target is cleared first. Errors are
    // ignored because a target that is still in the way makes the rename throw, which leads to the
    // fallback below.
    fs::remove_all(compiled, ignored);
    try {
        fs::rename(temporary, compiled);
        return platform::MLModel::load(compiled, configuration);
    } catch (const std::exception&) {
        // The twin could not be kept (another volume, a read-only folder): use the fresh compile.
        return platform::MLModel::load(temporary, configuration);
    }
}

void CosyVoice3ModelStore::loadIfNeeded() {
    // Held for the whole load, so a second caller waits and then finds the models ready. The
    // getters wait as well while a load is running.
    std::lock_guard lock(mutex_);
    if (loadedModels_) return;
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    const auto start = std::chrono::steady_clock::now();
    logger_.info("Loading CosyVoice3 CoreML models from " + directory_.string() + "...");
    const fs::path prefillURL = resolveModelURL(Files::prefillFolder, "LLM-Prefill-T256-M768-fp16");
    const fs::path decodeURL = resolveModelURL(Files::decodeFolder, "LLM-Decode-M768-fp16-stateful");
    const fs::path flowURL = resolveModelURL(Files::flowFolder, "Flow-N250-fp16");
    const fs::path hiftURL = resolveModelURL(Files::hiftFolder, "HiFT-T500-fp16");
    const fs::path embeddingsURL = resolveFileURL(Files::embeddingsFolder, Files::speechEmbeddingFile);

    // Decode and flow get this fixed setting whatever the caller asked for. The constructor's
    // computeUnits affects just prefill and hift.
    platform::MLModelConfiguration cpuAndGPU;
    cpuAndGPU.computeUnits = platform::MLComputeUnits::cpuAndGPU;
    // Models collect in a local value first. If a load throws, loadedModels_ stays empty, the
    // getters keep throwing, and the next loadIfNeeded starts again.
    CosyVoice3Models models;
    models.prefill = loadModel(prefillURL, configuration);
    logger_.info(std::string("Loaded ") + Files::prefillPackage);
    models.decode = loadModel(decodeURL, cpuAndGPU);
    logger_.info(std::string("Loaded ") + Files::decodePackage);
    models.flow = loadModel(flowURL, cpuAndGPU);
    logger_.info(std::string("Loaded ") + Files::flowPackage);
    models.hift = loadModel(hiftURL, configuration);
    logger_.info(std::string("Loaded ") + Files::hiftPackage);
    loadedModels_ = models;
    speechEmbeddingsURL_ = embeddingsURL;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    logger_.info(std::string("All CosyVoice3 models loaded in ") + seconds + "s");
}

CosyVoice3Models CosyVoice3ModelStore::models() const {
    std::lock_guard lock(mutex_);
    if (!loadedModels_) throw CosyVoice3Error::notInitialized();
    // The copy shares ownership, so the models stay alive for the caller even after the store is
    // destroyed.
    return *loadedModels_;
}

fs::path CosyVoice3ModelStore::speechEmbeddingsFile() const {
    std::lock_guard lock(mutex_);
    if (!speechEmbeddingsURL_) throw CosyVoice3Error::notInitialized();
    return *speechEmbeddingsURL_;
}

} // namespace sonexa
