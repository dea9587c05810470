/*
 * Takes samples, buffers or files to a transcription result and manages the models this needs.
 * Buffers and most files are resampled and passed to transcribe; files estimated to be long go
 * through a disk-backed source and ChunkProcessor instead. Models and vocabulary are replaced
 * under the mutex, and readers take copies under it, so the lock is not held while they are used.
 * Input longer than maxModelSamples gets a progress session, which is finished on success and
 * failed on an exception.
 */
#include "toolkit/asr/offline/AsrManager.h"

#include <cmath>

#include "platform/audio/AVAudioFile.h"
#include "toolkit/asr/offline/ChunkProcessor.h"
#include "toolkit/asr/offline/TokenText.h"
#include "toolkit/shared/audio/AudioSampleSource.h"
#include "toolkit/shared/ml/ASRError.h"
#include "toolkit/shared/text/CheckedConversion.h"

namespace sonexa {

using platform::MLMultiArrayDataType;

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models, MLArrayCache& arrayCache)
    : config_(std::move(config)), arrayCache_(arrayCache) {
    // Without models the manager starts empty, and isAvailable is false until loadModels is
    // called.
    if (models) install(*models);
    // The largest inputs are pooled up front, so the first pass does not allocate them.
    arrayCache_.prewarm({{{1, maxModelSamples}, MLMultiArrayDataType::float32},
                         {{1}, MLMultiArrayDataType::int32},
                         {{2, 1, 640}, MLMultiArrayDataType::float32}});
    progressEmitter_->ensureSession();
}

void AsrManager::install(const AsrModels& models) {
    // One lock covers every assignment, so a reader cannot see models from one set beside the
    // vocabulary of another within a single locked read.
    std::lock_guard lock(mutex_);
    installed_.asrModels = models;
    installed_.preprocessor = models.preprocessor;
    installed_.encoder = models.encoder;
    installed_.decoder = models.decoder;
    installed_.joint = models.joint;
    // A new object is made on each install instead of editing the old one, so a caller still
    // holding the earlier vocabulary can go on reading it.
    vocabulary_ = std::make_shared<const AsrVocabulary>(models.vocabulary);
}

AsrManager::Installed AsrManager::installed() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

std::shared_ptr<const AsrVocabulary> AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

std::optional<AsrModels> AsrManager::asrModels() const { return installed().asrModels; }

// Falls back to 2 layers when no models are installed.
std::int64_t AsrManager::decoderLayerCount() const {
    const auto models = asrModels();
    return models ? AsrModelVersions::decoderLayers(models->version) : 2;
}

bool AsrManager::isAvailable() const {
    const Installed now = installed();
    if (!now.decoder || !now.joint || !now.preprocessor) return false;
    // For tdtCtc110m, or with no asrModels recorded, a missing encoder does not make the manager
    // unavailable.
    if (!now.asrModels || now.asrModels->version == AsrModelVersion::tdtCtc110m) return true;
    return static_cast<bool>(now.encoder);
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgress() { return progressEmitter_->ensureSession(); }

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    install(models);
    logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::clearCachedArrays() { arrayCache_.clear(); }

void AsrManager::cleanup() {
    {
        // The lock ends with this block, before the array cache is cleared. vocabulary_ is not
        // reset here.
        std::lock_guard lock(mutex_);
        installed_ = Installed{};
    }
    arrayCache_.clear();
    logger_.info("AsrManager resources cleaned up");
}

// The shortest accepted input is 0.3 s, which is 4800 samples at 16000 Hz.
std::int64_t AsrManager::minimumSamples() const {
    return checkedTruncate<std::int64_t>(static_cast<double>(config_.sampleRate()) * 0.3, "minimum sample count");
}

// The callback holds the emitter weakly: it does not prolong the emitter's life, and reports made
// after it is gone are dropped.
std::function<void(double)> AsrManager::progressReporter() const {
    return [emitter = std::weak_ptr<ProgressEmitter>(progressEmitter_)](double progress) {
        if (auto alive = emitter.lock()) alive->report(progress);
    };
}

ASRResult AsrManager::transcribe(std::vector<float> samples, TdtDecoderState& decoderState,
                                 const std::optional<Language>& language, std::stop_token stop) {
    // Must be worked out before samples is moved from. The same flag guards opening and closing
    // the session, so input of exactly maxModelSamples or less leaves it untouched.
    const bool reportsProgress = static_cast<std::int64_t>(samples.size()) > maxModelSamples;
    if (reportsProgress) progressEmitter_->ensureSession();
    try {
        ASRResult result = transcribeWithState(std::move(samples), decoderState, language, std::move(stop));
        if (reportsProgress) progressEmitter_->finishSession();
        return result;
    } catch (...) {
        // Listeners on the progress stream get the same exception that the caller receives from
        // the rethrow.
        if (reportsProgress) progressEmitter_->failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribeBuffer(const platform::AVAudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                                       const std::optional<Language>& language, std::stop_token stop) {
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language, std::move(stop));
}

ASRResult AsrManager::transcribeFile(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                     const std::optional<Language>& language, std::stop_token stop) {
    if (config_.streamingEnabled()) {
        // Opened just for its format and length, so the route is chosen before any audio is
        // converted.
        const platform::AVAudioFile audioFile(file);
        // Compared as a double: a huge or odd estimate must not wrap around in an integer.
        const double estimate = std::ceil(static_cast<double>(config_.sampleRate()) /
                                          audioFile.processingFormat().sampleRate() *
                                          static_cast<double>(audioFile.length()));
        // At 32000 Hz and the default settings, 960000 frames give 480000, which is not above the
        // threshold and stays in memory; 960001 frames round up to 480001 and take the long route.
        // A NaN estimate compares false and also stays in memory.
        if (static_cast<double>(config_.streamingThreshold()) < estimate)
            return transcribeLongFile(file, decoderState, language, std::move(stop));
    }
    return transcribe(audioConverter_.resampleAudioFile(file), decoderState, language, std::move(stop));
}

// The decoder state parameter is unnamed because this route neither reads nor changes the caller's
// state.
ASRResult AsrManager::transcribeLongFile(const std::filesystem::path& file, TdtDecoderState&,
                                         const std::optional<Language>& language, std::stop_token stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    // Taken before the conversion, so time measured from here includes it.
    const auto started = std::chrono::steady_clock::now();
    const AudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(file, config_.sampleRate());
    auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(made.source));
    const std::int64_t total = source->sampleCount();
    if (total < minimumSamples()) {
        // This throw happens outside the try block below, so the source has to be cleaned up here.
        source->cleanup();
        throw ASRError::invalidAudioData();
    }
    // Uses the converted sample count, not the estimate that led here.
    const bool reportsProgress = total > maxModelSamples;
    if (reportsProgress) progressEmitter_->ensureSession();
    try {
        const ChunkProcessor processor(source, total, AppLogger("ChunkProcessor"), chunkOverlapSeconds,
                                       chunkMelContextSamples);
        ASRResult result = processor.process(*this, started, progressReporter(), language, std::move(stop));
        source->cleanup();
        if (reportsProgress) progressEmitter_->finishSession();
        return result;
    } catch (...) {
        // Mirrors the success path: the source is released before the session is closed, whichever
        // way processing ends.
        source->cleanup();
        if (reportsProgress) progressEmitter_->failSession(std::current_exception());
        throw;
    }
}

std::string AsrManager::convertTokensToText(const std::vector<std::int64_t>& tokenIds) const {
    // Returns before the vocabulary is fetched, so an empty list needs none.
    if (tokenIds.empty()) return {};
    return tokensToText(tokenIds, *vocabulary());
}

} // namespace sonexa
