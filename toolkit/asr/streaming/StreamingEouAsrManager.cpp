/*
 * Turns buffered audio into text window by window and decides when an utterance has ended. Audio
 * is appended to one sample buffer; the window loop copies a window from its front, processChunk
 * computes mel features, runs the encoder with the caches of the previous window and passes the
 * result to the decoder, and the new tokens join a running list that is decoded whole for each
 * transcript. Models must be loaded before a window can run, and reset() separates independent
 * streams. Public methods call one another with the lock held, which is why the mutex is
 * recursive.
 */
#include "toolkit/asr/streaming/StreamingEouAsrManager.h"

#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/asr/streaming/EncoderCacheManager.h"
#include "toolkit/asr/streaming/StreamingAsrUtils.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/shared/ml/ASRError.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"

namespace sonexa {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// These three cache shapes are the same for all chunk sizes; only the pre-cache width depends on
// the variant, so resetStates takes that one from properties().
const std::vector<std::int64_t> channelShape{17, 1, 70, 512};
const std::vector<std::int64_t> timeShape{17, 1, 512, 8};
const std::vector<std::int64_t> lenShape{1};

// Gives null for an output the model did not produce, so the caller can decide: processChunk
// treats a missing encoding as an error but a missing cache as "keep the old one".
std::shared_ptr<MLMultiArray> optionalArray(const platform::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

} // namespace

// Window and shift together set the overlap. For ms160 a window of 2560 samples moves by 1280, so
// half of it is heard again; ms320 moves 5120 of 10080, leaving 4960 shared; ms1280 moves by its
// full 20480 and shares nothing. The shift must not exceed the window, or samples between two
// windows would be skipped.
const StreamingChunkSizeProperties& properties(StreamingChunkSize chunkSize) {
    static const StreamingChunkSizeProperties ms160{2560, 1280, 160, 17, 2, 16, "160ms"};
    static const StreamingChunkSizeProperties ms320{10080, 5120, 630, 64, 4, 9, "320ms"};
    static const StreamingChunkSizeProperties ms1280{20480, 20480, 1280, 129, 16, 16, "1280ms"};
    switch (chunkSize) {
    case StreamingChunkSize::ms160: return ms160;
    case StreamingChunkSize::ms320: return ms320;
    case StreamingChunkSize::ms1280: return ms1280;
    }
    // Reached only by a value outside the enumerators; repo() falls back to the same variant, so
    // geometry and model files still agree.
    return ms160;
}

// Must stay in step with properties(): the downloaded model has to be the one whose window, cache
// width and encoder frame count are used there.
Repo repo(StreamingChunkSize chunkSize) {
    switch (chunkSize) {
    case StreamingChunkSize::ms160: return Repo::parakeetEou160;
    case StreamingChunkSize::ms320: return Repo::parakeetEou320;
    case StreamingChunkSize::ms1280: return Repo::parakeetEou1280;
    }
    return Repo::parakeetEou160;
}

StreamingEouAsrManager::StreamingEouAsrManager(platform::MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, std::int64_t eouDebounceMs,
                                               bool debugFeatures)
    : chunkSize_(chunkSize), debugFeatures_(debugFeatures),
      melProcessor_(16000, 128, 512, 160, 400, 1, AudioMelSpectrogram::LogFloorMode::additive, false, 0.97f,
                    5.9604645e-8f),
      eouDebounceMs_(eouDebounceMs), configuration_(configuration) {
    logger_.info("Initialized with chunk size: " + std::to_string(properties(chunkSize).durationMs) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(properties(chunkSize_).durationMs) + "ms)";
}

std::filesystem::path StreamingEouAsrManager::defaultCacheDirectory() {
    return MLModelConfigurationUtils::applicationSupportDirectory() / "Sonexa" / "Models" / "parakeet-eou-streaming";
}

void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::loadModels(const std::filesystem::path& modelFolder) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading CoreML models from " + modelFolder.string() + "...");
    streamingEncoder_ = platform::MLModel::load(modelFolder / ModelNames::ParakeetEOU::encoderFile, configuration_);
    decoder_ = platform::MLModel::load(modelFolder / ModelNames::ParakeetEOU::decoderFile, configuration_);
    joint_ = platform::MLModel::load(modelFolder / ModelNames::ParakeetEOU::jointFile, configuration_);
    tokenizer_ = std::make_shared<const Tokenizer>(modelFolder / ModelNames::ParakeetEOU::vocabulary);
    // Built after both models because it is constructed from them; a reload therefore also starts
    // with a new decoder object.
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
    // Caches and buffered audio start afresh, so audio appended before loading is lost. The token
    // list, counters and end-of-utterance state are not touched here; reset() clears those.
    resetStates();
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::downloadAndLoadModels(const std::optional<std::filesystem::path>& directory,
                                                   const std::optional<platform::MLModelConfiguration>& configuration,
                                                   const DownloadUtils::ProgressHandler& progress) {
    // The lock is held through the whole download, so any other locking call on this engine, even
    // a getter, waits until it ends.
    std::lock_guard lock(mutex_);
    // A given configuration replaces the stored one and is also used by later loads that pass
    // none.
    if (configuration) configuration_ = *configuration;
    const std::filesystem::path base = directory ? *directory : defaultCacheDirectory();
    const Repo variant = repo(chunkSize_);
    const std::filesystem::path modelFolder = base / variant.folderName();
    bool complete = true;
    // One missing entry is enough to request the whole repository. Only existence is checked, so a
    // damaged file shows up later, when loadModels reads it.
    for (const auto& name : ModelNames::ParakeetEOU::requiredModels())
        if (!std::filesystem::exists(modelFolder / name)) complete = false;
    if (complete) {
        logger_.info("Using cached Parakeet EOU models at " + modelFolder.string());
    } else {
        logger_.info("Downloading Parakeet EOU models to " + base.string() + "...");
        DownloadUtils::downloadRepo(variant, base, std::nullopt, progress);
    }
    loadModels(modelFolder);
}

void StreamingEouAsrManager::resetStates() {
    std::lock_guard lock(mutex_);
    preCache_ = EncoderCacheManager::makeZeroedArray({1, melBands, properties(chunkSize_).preCacheFrames},
                                                     MLMultiArrayDataType::float32);
    std::tie(cacheLastChannel_, cacheLastTime_, cacheLastChannelLen_) =
        EncoderCacheManager::makeCaches(channelShape, timeShape, lenShape);
}

void StreamingEouAsrManager::appendAudio(const platform::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

std::string StreamingEouAsrManager::processAudio(const platform::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    appendAudio(buffer);
    runWindowLoop();
    return {};
}

void StreamingEouAsrManager::processBufferedAudio() {
    std::lock_guard lock(mutex_);
    runWindowLoop();
}

void StreamingEouAsrManager::runWindowLoop() {
    const auto& geometry = properties(chunkSize_);
    // The number of windows follows from the buffer length. With ms160 and 5120 samples, windows
    // start at 0, 1280 and 2560; 1280 samples then remain, too few for another. The samples are
    // dropped only after processChunk returns, so an exception leaves the window at the front of
    // the buffer.
    while (static_cast<std::int64_t>(audioBuffer_.size()) >= geometry.windowSamples) {
        processChunk(std::vector<float>(audioBuffer_.begin(), audioBuffer_.begin() + geometry.windowSamples));
        // The lock is recursive, so a callback run inside processChunk may call reset() and empty
        // the buffer. The minimum then makes the drop 0 instead of erasing past the end.
        const auto drop = std::min<std::size_t>(static_cast<std::size_t>(geometry.shiftSamples), audioBuffer_.size());
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

std::string StreamingEouAsrManager::finish() {
    std::lock_guard lock(mutex_);
    // Whole windows first, so that nothing beyond the last padded window is dropped unheard.
    runWindowLoop();
    // With overlapping variants a tail remains even after an exact fit: 2560 samples under ms160
    // run one window, leave 1280, and those run again padded with 1280 zeros. With ms1280 an exact
    // fit leaves nothing and no extra window runs.
    StreamingAsrUtils::flushFinalChunk(audioBuffer_, properties(chunkSize_).windowSamples,
                                       [this](const std::vector<float>& window) { processChunk(window); });
    // Without loaded models an empty buffer gets here and yields an empty text; buffered audio
    // would already have made processChunk throw.
    if (!tokenizer_) return {};
    std::string text = transcriptLocked();
    // Only the tokens are forgotten. Encoder caches, decoder state, counters and the detected flag
    // carry on until reset().
    accumulatedTokenIds_.clear();
    return text;
}

void StreamingEouAsrManager::reset() {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    totalSamplesProcessed_ = 0;
    // An allocation failure is logged rather than passed on, so the decoder below is still reset.
    // Models, callbacks, configuration and debounce time survive a reset.
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
    if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingEouAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    // Clears the transcript and counters first; the caches it creates are released again below.
    // With the models gone, processChunk throws notInitialized until they are loaded again.
    reset();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return transcriptLocked();
}

std::string StreamingEouAsrManager::transcriptLocked() const {
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

void StreamingEouAsrManager::appendSilence(double seconds) {
    // NaN fails every comparison, so the sign test alone would let it through to the integer cast
    // below.
    if (!std::isfinite(seconds) || seconds < 0)
        throw std::invalid_argument("appendSilence needs a finite, non-negative duration; got " + std::to_string(seconds));
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(seconds * 16000), 0.0f);
}

// The names shift here: the processor's frame count becomes validFrames, while its padded count
// becomes frames, the actual width of the values.
StreamingEouAsrManager::MelFeatures StreamingEouAsrManager::computeMelFeatures(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    const auto flat = melProcessor_.computeFlat(samples, 0.0f);
    return {flat.values, flat.frames, flat.paddedFrames};
}

void StreamingEouAsrManager::processChunk(const std::vector<float>& window) {
    std::lock_guard lock(mutex_);
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
        !rnntDecoder_)
        throw ASRError::notInitialized();
    const auto mel = computeMelFeatures(window);
    // The tensor is as wide as the padded features, so the flat band-major values copy straight
    // in; audio_length tells the encoder how many of those frames are valid.
    auto audioSignal = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, melBands, mel.frames},
                                                      MLMultiArrayDataType::float32);
    std::copy(mel.values.begin(), mel.values.end(), audioSignal->data<float>());
    auto audioLength = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
    audioLength->setValue(0, static_cast<double>(mel.validFrames));

    const auto output = streamingEncoder_->prediction(platform::MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio_signal", audioSignal},
                                                             {"audio_length", audioLength},
                                                             {"pre_cache", preCache_},
                                                             {"cache_last_channel", cacheLastChannel_},
                                                             {"cache_last_time", cacheLastTime_},
                                                             {"cache_last_channel_len", cacheLastChannelLen_}}));
    const auto newPreCache = optionalArray(*output, "new_pre_cache");
    const auto [newChannel, newTime, newLength] = EncoderCacheManager::extractCaches(
        *output, "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len");
    const auto encoded = optionalArray(*output, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");
    // Decoding comes before any cache or token member is overwritten, so an exception up to this
    // point leaves them as the previous window left them.
    const DecodeResult decoded = rnntDecoder_->decode(*encoded, 0, properties(chunkSize_).encoderFrames);

    // The window succeeded: its caches and tokens count from here on.
    if (newPreCache) preCache_ = newPreCache;
    if (newChannel) cacheLastChannel_ = newChannel;
    if (newTime) cacheLastTime_ = newTime;
    if (newLength) cacheLastChannelLen_ = newLength;
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.values.begin(), mel.values.end());
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    // Runs only when this window added tokens, and passes the whole transcript so far rather than
    // the new part.
    if (partialCallback_ && tokenizer_ && !decoded.tokenIds.empty()) partialCallback_(transcriptLocked());
    // Counts the shift, not the window, so overlapping audio is not counted twice. This total is
    // the clock for the debounce below, which thus measures audio and not elapsed real time.
    totalSamplesProcessed_ += properties(chunkSize_).shiftSamples;

    // A window without the signal, or one that still brought tokens, cancels the candidate, and
    // the wait starts again from the next silent signal.
    if (!decoded.eouDetected || !decoded.tokenIds.empty()) {
        eouFirstDetectedAt_.reset();
    } else if (!eouFirstDetectedAt_) {
        eouFirstDetectedAt_ = totalSamplesProcessed_;
        logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
    }
    if (eouFirstDetectedAt_) {
        // The first candidate window gives 0 ms, as its start was just set to the current total.
        // Under ms160 each further window adds 1280 samples, or 80 ms, so the default 1280 ms is
        // reached 16 windows later; under ms320 a window adds 320 ms and 4 are enough. A debounce
        // of 0 confirms at once.
        const std::int64_t silenceMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / 16000;
        // The flag stays set until reset(), so the end callback runs at most once between resets,
        // even if speech resumes.
        if (silenceMs >= eouDebounceMs_ && !eouDetected_) {
            eouDetected_ = true;
            logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                         std::to_string(silenceMs) + "ms silence");
            if (eouCallback_ && tokenizer_) eouCallback_(transcriptLocked());
        }
    }
    ++processedChunks_;
}

// The buffer fills only when the engine was built with debugFeatures; otherwise the file holds an
// empty list and a count of 0.
void StreamingEouAsrManager::dumpDebugFeatures(const std::filesystem::path& file) const {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json json;
    json["mel_features"] = debugFeatureBuffer_;
    json["count"] = debugFeatureBuffer_.size();
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << json.dump(2);
    // A failed open leaves the stream in an error state too, so this check also catches a path
    // that cannot be opened.
    if (!stream) throw std::runtime_error("Cannot write debug features to " + file.string());
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + file.string());
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

// A candidate already being timed keeps its start, so a lower value can confirm it at the next
// window. An end already confirmed is not withdrawn.
void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
    std::lock_guard lock(mutex_);
    eouDebounceMs_ = milliseconds;
}

platform::MLModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

std::int64_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(audioBuffer_.size());
}

std::int64_t StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::lock_guard lock(mutex_);
    return totalSamplesProcessed_;
}

std::vector<std::int64_t> StreamingEouAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenIds_;
}

// Hands out the engine's own array, not a copy, so callers should only read it. A later window or
// reset puts another array in the member, and the caller keeps the earlier one.
std::shared_ptr<platform::MLMultiArray> StreamingEouAsrManager::preCache() const {
    std::lock_guard lock(mutex_);
    return preCache_;
}

std::shared_ptr<platform::MLMultiArray> StreamingEouAsrManager::cacheLastChannel() const {
    std::lock_guard lock(mutex_);
    return cacheLastChannel_;
}

std::shared_ptr<platform::MLMultiArray> StreamingEouAsrManager::cacheLastTime() const {
    std::lock_guard lock(mutex_);
    return cacheLastTime_;
}

std::shared_ptr<platform::MLMultiArray> StreamingEouAsrManager::cacheLastChannelLen() const {
    std::lock_guard lock(mutex_);
    return cacheLastChannelLen_;
}

} // namespace sonexa
