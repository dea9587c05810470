/*
 * Runs the live path of the diarizer: audio is brought to the model's rate, buffered in features_
 * and turned into features, and each ready chunk passes through the model and the state updater
 * before its frames reach the timeline. The methods ending in Locked, runReadyChunks and
 * resetBuffers expect lock_ to be held, because the mutex is not recursive. state_ carries the
 * speaker memory from one chunk to the next, and numFramesProcessed_ gives the start frame of the
 * next result, so a caller of runReadyChunks must advance it. Audio may be added before models are
 * installed, but installing them clears it.
 */
#include "toolkit/diarization/streaming/sortformer/SortformerDiarizer.h"

#include <cstdio>

#include "toolkit/diarization/streaming/sortformer/SortformerError.h"
#include "toolkit/shared/audio/AudioConverter.h"

namespace sonexa {

namespace {

std::string twoDecimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

// Members are initialised in declaration order, and state_ is declared before config_, so the
// initialisers read the config parameter and not the member.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(timelineConfig)), state_(config), config_(config),
      stateUpdater_(config), features_(config) {}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    SortformerModels models = SortformerModels::loadLocal(mainModelPath, config_);
    // Read before the move below, which leaves models in a moved-from state.
    const double duration = models.compilationDuration;
    {
        std::lock_guard lock(lock_);
        models_.reset();
        models_.emplace(std::move(models));
        state_ = SortformerStreamingState(config_);
        resetBuffers(false);
    }
    logger_.info("Sortformer initialized in " + twoDecimals(duration) + "s");
}

void SortformerDiarizer::initializeWithModels(SortformerModels models) {
    std::lock_guard lock(lock_);
    models_.reset();
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffers(false);
    logger_.info("Sortformer initialized with pre-loaded models");
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard lock(lock_);
    return state_;
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard lock(lock_);
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard lock(lock_);
    return numFramesProcessed_;
}

std::optional<double> SortformerDiarizer::modelFrameHz() const {
    return 1.0 / double(config_.frameDurationSeconds());
}

// Hands out the live timeline, not a snapshot: later chunks and resets show through the returned
// pointer.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard lock(lock_);
    return timeline_;
}

// No source rate means the samples are already at the model's rate. Only the constant config_ is
// read, so whole recordings can be converted before lock_ is taken.
std::vector<float> SortformerDiarizer::resampled(std::span<const float> samples,
                                                 std::optional<double> sourceSampleRate) const {
    if (!sourceSampleRate || *sourceSampleRate == double(config_.sampleRate))
        return std::vector<float>(samples.begin(), samples.end());
    return AudioConverter::withSampleRate(double(config_.sampleRate)).resample(samples, *sourceSampleRate);
}

void SortformerDiarizer::addAudioLocked(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Samples already at the model's rate are appended straight from the span, which spares the
    // copy that resampled would make.
    if (!sourceSampleRate || *sourceSampleRate == double(config_.sampleRate)) {
        features_.appendAudio(samples);
        realSamplesReceived_ += std::int64_t(samples.size());
    } else {
        const auto converted = resampled(samples, sourceSampleRate);
        features_.appendAudio(converted);
        realSamplesReceived_ += std::int64_t(converted.size());
    }
    features_.extractFeatures(features_.nextChunkTarget());
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    std::lock_guard lock(lock_);
    addAudioLocked(samples, sourceSampleRate);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard lock(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processSamples(std::span<const float> samples,
                                                                         std::optional<double> sourceSampleRate) {
    // One lock spans both steps, so audio from another thread cannot slip in between adding and
    // processing.
    std::lock_guard lock(lock_);
    addAudioLocked(samples, sourceSampleRate);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    auto chunk = runReadyChunks();
    if (!chunk) return std::nullopt;
    numFramesProcessed_ += chunk->finalizedFrameCount;
    return timeline_->addChunk(*chunk);
}

// Keeps the leading chunkLength rows of the embeddings. With 512 dimensions and a length of 13,
// the first 6656 floats stay; a buffer of that size or smaller is returned whole.
std::vector<float> SortformerDiarizer::cutEmbeddings(const SortformerModels::MainModelOutput& output) const {
    if (output.chunkLength <= 0) return {};
    const auto wanted = std::size_t(config_.preEncoderDims * output.chunkLength);
    if (wanted >= output.chunkEmbeddings.size()) return output.chunkEmbeddings;
    return std::vector<float>(output.chunkEmbeddings.begin(), output.chunkEmbeddings.begin() + std::ptrdiff_t(wanted));
}

std::optional<DiarizerChunkResult> SortformerDiarizer::runReadyChunks() {
    if (!models_) throw SortformerError::notInitialized();
    std::vector<float> confirmed;
    std::int64_t confirmedFrames = 0;
    std::vector<float> tentative;
    while (auto chunk = features_.nextChunkFeatures()) {
        const auto output = models_->runMainModel(chunk->features, chunk->frameCount, state_.spkcache,
                                                  state_.spkcacheLength, state_.fifo, state_.fifoLength);
        // The first chunk of a stream has no audio before it, so its left context is 0. state_
        // must be updated here before the next pass feeds its cache and FIFO to the model.
        const auto result =
            stateUpdater_.streamingUpdate(state_, cutEmbeddings(output), output.predictions,
                                          diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext,
                                          config_.chunkRightContext);
        confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
        confirmedFrames += result.confirmedFrameCount();
        // Replaced rather than appended: only the look-ahead of the newest chunk is still open
        // when several chunks run in one call.
        tentative = result.tentative;
        ++diarizerChunkIndex_;
    }
    if (confirmed.empty()) return std::nullopt;
    DiarizerChunkResult chunk;
    chunk.finalizedPredictions = std::move(confirmed);
    chunk.finalizedFrameCount = confirmedFrames;
    chunk.startFrame = numFramesProcessed_;
    // Predictions are stored flat with one value per speaker, so 28 values for 4 speakers are 7
    // frames.
    chunk.tentativeFrameCount = std::int64_t(tentative.size()) / config_.numSpeakers;
    chunk.tentativePredictions = std::move(tentative);
    return chunk;
}

// Leaves state_ alone, so a caller that wants the speaker memory gone must replace or clear it as
// well. keepingSpeakers affects only the timeline.
void SortformerDiarizer::resetBuffers(bool keepingSpeakers) {
    features_.clear();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    realSamplesReceived_ = 0;
    timeline_->reset(keepingSpeakers);
    features_.reserve();
}

void SortformerDiarizer::reset() {
    std::lock_guard lock(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffers(false);
    logger_.debug("Sortformer state reset");
}

// Unlike reset, this also drops the models, so processing throws notInitialized until models are
// installed again.
void SortformerDiarizer::cleanup() {
    std::lock_guard lock(lock_);
    models_.reset();
    state_.clear();
    resetBuffers(false);
    logger_.info("Sortformer resources cleaned up");
}

} // namespace sonexa
