/*
 * Fetches the model repository, loads the models and constants from it and hands them out as
 * shared pointers. loadIfNeeded() does this under the mutex, and the accessors take the same mutex
 * to copy a pointer out. Callers therefore load first, then ask for parts. A pointer already
 * handed out keeps its object alive after unload(), which only drops the store's own references.
 */
#include "toolkit/tts/magpie/MagpieModelStore.h"

#include <chrono>
#include <cstdio>

#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/magpie/MagpieResourceDownloader.h"

namespace sonexa {

using platform::MLComputeUnits;

MagpieModelStore::MagpieModelStore(std::optional<std::filesystem::path> directory, MLComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages)
    : directory_(std::move(directory)), computeUnits_(computeUnits), preferredLanguages_(std::move(preferredLanguages)) {}

// Required and optional models differ only in how failure ends: a required one throws
// modelFileNotFound when absent or corruptedModel when loading fails, while an optional one is
// logged and gives nullptr. It takes no lock itself; loadIfNeeded() calls it with the mutex held.
std::shared_ptr<platform::MLModel> MagpieModelStore::loadModel(const std::filesystem::path& folder,
                                                               const std::string& name,
                                                               const platform::MLModelConfiguration& configuration,
                                                               bool required) {
    const auto path = folder / name;
    if (!std::filesystem::exists(path)) {
        if (required) throw MagpieError::modelFileNotFound(name);
        logger_.notice("Optional model " + name + " not present; skipping");
        return nullptr;
    }
    try {
        auto model = platform::MLModel::load(path, configuration);
        logger_.info("Loaded " + name);
        return model;
    } catch (const std::exception& error) {
        if (required) throw MagpieError::corruptedModel(name, error.what());
        logger_.warning("Failed to load optional " + name + ": " + error.what());
        return nullptr;
    }
}

void MagpieModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    // Only the text encoder pointer is tested. unload() resets it, which is what makes a later
    // call load again.
    if (textEncoderModel_) return;
    const auto repository = MagpieResourceDownloader::downloadModels(preferredLanguages_, directory_, true);
    // Stored before any model is loaded, so the path stays known even if a load below throws.
    repoDirectory_ = repository;
    logger_.info("Loading Magpie CoreML models from " + repository.string() + "\u2026");

    platform::MLModelConfiguration owner, decoder, codec;
    owner.computeUnits = computeUnits_;
    // The decoder step follows the configured units only for cpuOnly; every other setting becomes
    // cpuAndGPU. The codec below is pinned to the CPU whatever was configured, while text encoder
    // and prefill take the setting unchanged.
    decoder.computeUnits = computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndGPU;
    codec.computeUnits = MLComputeUnits::cpuOnly;
    // Started after the download, so the logged time covers the four model loads but neither the
    // network nor the constants. A steady clock keeps changes of the system time out of it.
    const auto start = std::chrono::steady_clock::now();
    textEncoderModel_ = loadModel(repository, MagpieConstants::Files::textEncoder, owner, true);
    decoderStepModel_ = loadModel(repository, MagpieConstants::Files::decoderStep, decoder, true);
    nanocodecDecoderModel_ = loadModel(repository, MagpieConstants::Files::nanocodecDecoder, codec, true);
    // The one optional load: nullptr here is a valid outcome that hasDecoderPrefill() reports.
    decoderPrefillModel_ = loadModel(repository, MagpieConstants::Files::decoderPrefill, owner, false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[96];
    std::snprintf(line, sizeof line, "Magpie models loaded in %.2fs (prefill %s)", seconds,
                  decoderPrefillModel_ ? "present" : "absent");
    logger_.info(line);

    const auto constantsFolder = MagpieResourceDownloader::constantsDirectory(repository);
    // The bundle has to come first, because the weights loader below needs its config.
    auto bundle = std::make_shared<const MagpieConstantsBundle>(MagpieConstantsLoader::load(constantsFolder));
    constantsBundle_ = bundle;
    localTransformerWeights_ = std::make_shared<const MagpieLocalTransformerWeights>(
        MagpieLocalTransformerLoader::load(constantsFolder, bundle->config));
}

namespace {
// Returns a copy of the pointer. The accessors call it with the lock held, so the copy cannot race
// with a load or unload() replacing the field.
template <typename T> T required(const T& value) {
    if (!value) throw MagpieError::notInitialized();
    return value;
}
} // namespace

std::shared_ptr<platform::MLModel> MagpieModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    return required(textEncoderModel_);
}
std::shared_ptr<platform::MLModel> MagpieModelStore::decoderStep() const {
    std::lock_guard lock(mutex_);
    return required(decoderStepModel_);
}
std::shared_ptr<platform::MLModel> MagpieModelStore::nanocodecDecoder() const {
    std::lock_guard lock(mutex_);
    return required(nanocodecDecoderModel_);
}
// Throws notInitialized also after a successful load if the optional prefill model was absent or
// failed to load, so ask hasDecoderPrefill() first.
std::shared_ptr<platform::MLModel> MagpieModelStore::decoderPrefill() const {
    std::lock_guard lock(mutex_);
    return required(decoderPrefillModel_);
}
bool MagpieModelStore::hasDecoderPrefill() const {
    std::lock_guard lock(mutex_);
    return decoderPrefillModel_ != nullptr;
}
std::shared_ptr<const MagpieConstantsBundle> MagpieModelStore::constants() const {
    std::lock_guard lock(mutex_);
    return required(constantsBundle_);
}
std::shared_ptr<const MagpieLocalTransformerWeights> MagpieModelStore::localTransformerWeights() const {
    std::lock_guard lock(mutex_);
    return required(localTransformerWeights_);
}
std::filesystem::path MagpieModelStore::repositoryDirectory() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw MagpieError::notInitialized();
    return *repoDirectory_;
}
// Gives an empty optional where repositoryDirectory() would throw, for callers that can do without
// the path.
std::optional<std::filesystem::path> MagpieModelStore::repositoryDirectoryIfKnown() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

// The repository path is kept, so repositoryDirectory() still answers after unloading, while the
// model and constants accessors throw until the next load.
void MagpieModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    decoderPrefillModel_.reset();
    decoderStepModel_.reset();
    nanocodecDecoderModel_.reset();
    constantsBundle_.reset();
    localTransformerWeights_.reset();
}

} // namespace sonexa
