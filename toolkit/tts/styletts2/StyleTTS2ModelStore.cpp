/*
 * Fetches the bundle once, then hands out its models, vocabulary and config from caches filled on
 * first request. Accessors take the mutex and then call the helpers ending in `Locked`, which
 * expect it to be held. `loadIfNeeded` sets the root folder that all bundle paths are built from,
 * so it comes first. Models are shared by pointer, while the vocabulary and config are returned as
 * copies.
 */
#include "toolkit/tts/styletts2/StyleTTS2ModelStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/text/SystemInfo.h"
#include "toolkit/tts/styletts2/StyleTTS2Constants.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"
#include "toolkit/tts/styletts2/StyleTTS2ResourceDownloader.h"

namespace sonexa {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

namespace {

// Needs a non-empty list in ascending order, since the first match is taken as the smallest. With
// the text predictor sizes 33 gives 64, 32 gives 32, and 600 gives 512, which is smaller than the
// count.
template <typename Buckets>
std::int64_t bucketFor(const Buckets& buckets, std::int64_t count) {
    for (const auto bucket : buckets)
        if (bucket >= count) return bucket;
    return buckets.back();
}

template <typename Buckets>
bool contains(const Buckets& buckets, std::int64_t bucket) {
    return std::find(buckets.begin(), buckets.end(), bucket) != buckets.end();
}

StyleTTS2Error repoNotLoaded() { return StyleTTS2Error::modelNotFound("StyleTTS2 repo not loaded"); }

} // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory) : directory_(std::move(directory)) {}

fs::path StyleTTS2ModelStore::loadIfNeeded(const DownloadUtils::ProgressHandler& progress) {
    {
        std::lock_guard lock(mutex_);
        if (repoRootDirectory_) return *repoRootDirectory_;
    }
    // The lock is released here, so two overlapping first calls may both reach the downloader. A
    // throw leaves the root unset and a later call tries again.
    const fs::path bundle = StyleTTS2ResourceDownloader::downloadBundle(directory_, progress);
    std::lock_guard lock(mutex_);
    // The first caller to finish sets the root and a later one drops its own result, so the root
    // never changes once other members have used it.
    if (!repoRootDirectory_) repoRootDirectory_ = bundle;
    return *repoRootDirectory_;
}

std::int64_t StyleTTS2ModelStore::textPredictorBucket(std::int64_t count) {
    return bucketFor(StyleTTS2Constants::textPredictorBuckets, count);
}

std::int64_t StyleTTS2ModelStore::decoderBucket(std::int64_t count) {
    return bucketFor(StyleTTS2Constants::decoderBuckets, count);
}

// Takes an exact bucket, not a count: 100 is refused, while `textPredictorBucket(100)` gives the
// accepted 128.
std::shared_ptr<platform::MLModel> StyleTTS2ModelStore::textPredictor(std::int64_t bucket) {
    std::lock_guard lock(mutex_);
    if (const auto it = textPredictorModels_.find(bucket); it != textPredictorModels_.end()) return it->second;
    if (!contains(StyleTTS2Constants::textPredictorBuckets, bucket))
        throw StyleTTS2Error::invalidConfiguration("Unsupported text_predictor bucket: " + std::to_string(bucket));
    // The check above limits the value to at most 512, so the narrowing loses nothing.
    const int b = static_cast<int>(bucket);
    auto model = loadModelLocked(ModelNames::StyleTTS2::compiledFile(ModelNames::StyleTTS2::textPredictor(b)),
                                 MLComputeUnits::cpuAndNeuralEngine, "text_predictor_" + std::to_string(bucket));
    // Stored only after a successful load, so a failed one leaves no empty entry behind and the
    // next request tries again.
    textPredictorModels_[bucket] = model;
    return model;
}

std::shared_ptr<platform::MLModel> StyleTTS2ModelStore::diffusionStep() {
    std::lock_guard lock(mutex_);
    // A throwing load skips the assignment, so the pointer stays null and the next call retries.
    if (!diffusionStepModel_)
        diffusionStepModel_ = loadModelLocked(ModelNames::StyleTTS2::compiledFile(ModelNames::StyleTTS2::diffusionStep),
                                              MLComputeUnits::cpuAndGPU, "diffusion_step_512");
    return diffusionStepModel_;
}

std::shared_ptr<platform::MLModel> StyleTTS2ModelStore::f0nEnergy() {
    std::lock_guard lock(mutex_);
    if (!f0nEnergyModel_)
        f0nEnergyModel_ = loadModelLocked(ModelNames::StyleTTS2::compiledFile(ModelNames::StyleTTS2::f0nEnergy),
                                          MLComputeUnits::cpuOnly, "f0n_energy");
    return f0nEnergyModel_;
}

// Works like `textPredictor` with the decoder's own sizes and cache; 300 is refused here, and
// `decoderBucket(300)` gives 512.
std::shared_ptr<platform::MLModel> StyleTTS2ModelStore::decoder(std::int64_t bucket) {
    std::lock_guard lock(mutex_);
    if (const auto it = decoderModels_.find(bucket); it != decoderModels_.end()) return it->second;
    if (!contains(StyleTTS2Constants::decoderBuckets, bucket))
        throw StyleTTS2Error::invalidConfiguration("Unsupported decoder bucket: " + std::to_string(bucket));
    const int b = static_cast<int>(bucket);
    auto model = loadModelLocked(ModelNames::StyleTTS2::compiledFile(ModelNames::StyleTTS2::decoder(b)),
                                 MLComputeUnits::cpuAndGPU, "decoder_" + std::to_string(bucket));
    decoderModels_[bucket] = model;
    return model;
}

// The caller must hold `mutex_`. Locking it here again would be undefined behaviour, because
// std::mutex is not recursive.
fs::path StyleTTS2ModelStore::rootLocked() const {
    if (!repoRootDirectory_) throw repoNotLoaded();
    return *repoRootDirectory_;
}

// The caller must hold `mutex_` and keeps it for the whole load, so other accessors wait until the
// model is ready. `relativePath` is resolved against the bundle root and is also the name reported
// when nothing is there.
std::shared_ptr<platform::MLModel> StyleTTS2ModelStore::loadModelLocked(const std::string& relativePath,
                                                                         MLComputeUnits units, const std::string& name) {
    const fs::path folder = rootLocked() / relativePath;
    std::error_code ec;
    if (!fs::exists(folder, ec)) throw StyleTTS2Error::modelNotFound(relativePath);
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    // A steady clock keeps the logged duration right even if the system time is changed during the
    // load.
    const auto start = std::chrono::steady_clock::now();
    auto model = platform::MLModel::load(folder, configuration);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    logger_.info("Loaded " + name + " in " + elapsed + "s :: " + SystemInfo::summary());
    return model;
}

fs::path StyleTTS2ModelStore::vocabURL() const {
    std::lock_guard lock(mutex_);
    return rootLocked() / ModelNames::StyleTTS2::textCleanerVocabulary;
}

fs::path StyleTTS2ModelStore::configURL() const {
    std::lock_guard lock(mutex_);
    return rootLocked() / ModelNames::StyleTTS2::config;
}

fs::path StyleTTS2ModelStore::repositoryDirectory() const {
    std::lock_guard lock(mutex_);
    return rootLocked();
}

// The file is read once; later changes on disk are not seen by this store. A failed load leaves
// the cache empty.
StyleTTS2Vocab StyleTTS2ModelStore::vocab() {
    std::lock_guard lock(mutex_);
    if (!cachedVocab_) cachedVocab_ = StyleTTS2Vocab::load(rootLocked() / ModelNames::StyleTTS2::textCleanerVocabulary);
    return *cachedVocab_;
}

StyleTTS2BundleConfig StyleTTS2ModelStore::bundleConfig() {
    std::lock_guard lock(mutex_);
    if (!cachedBundleConfig_)
        cachedBundleConfig_ = StyleTTS2BundleConfig::load(rootLocked() / ModelNames::StyleTTS2::config);
    return *cachedBundleConfig_;
}

} // namespace sonexa
