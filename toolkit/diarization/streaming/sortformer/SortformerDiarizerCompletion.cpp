// Ending a stream and diarizing whole recordings.

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "toolkit/diarization/streaming/sortformer/SortformerDiarizer.h"
#include "toolkit/diarization/streaming/sortformer/SortformerError.h"
#include "toolkit/shared/audio/AudioConverter.h"

namespace sonexa {

// Works in two stages: first it runs the chunks that are already buffered, then it appends silence
// so that the frames still tentative gain the look-ahead they need to be confirmed. Without models
// it throws before the timeline is touched.
std::optional<DiarizerChunkResult> SortformerDiarizer::finalize() {
    std::lock_guard lock(lock_);
    if (!models_) throw SortformerError::notInitialized();
    // Fallback for when no chunk is ready below: the open frames are then those the timeline
    // already holds as tentative.
    std::int64_t pending = timeline_->numTentativeFrames();
    std::optional<DiarizerChunkResult> last;
    if (auto chunk = runReadyChunks()) {
        numFramesProcessed_ = chunk->startFrame + chunk->finalizedFrameCount;
        pending = chunk->tentativeFrameCount;
        // The tentative part is withheld from the timeline because the padded loop below delivers
        // those frames as final ones. Its length was saved in pending first.
        chunk->tentativePredictions.clear();
        chunk->tentativeFrameCount = 0;
        timeline_->addChunk(*chunk);
        last = std::move(chunk);
    }

    const std::int64_t n = config_.numSpeakers;
    const std::int64_t sub = config_.subsamplingFactor;
    // With 100 frames processed, 4 pending and a chunkLen of 6, the target is 104. With nothing
    // pending the target equals the current count, and the loop is skipped.
    const std::int64_t target = numFramesProcessed_ + std::min(config_.chunkLen, pending);
    // The zeros go straight to the feature stage, so realSamplesReceived_ does not count them.
    features_.appendZeros(features_.finalizationPadding(target, numFramesProcessed_));
    while (numFramesProcessed_ < target) {
        const std::int64_t missing = target - numFramesProcessed_;
        // Asks for just enough features for the missing frames, at most one chunk, plus the
        // look-ahead. With a subsampling factor of 8, a chunkLen of 6, a right context of 7 and 4
        // missing frames, that is 32 + 56 = 88 features past startFeat.
        features_.extractFeatures(features_.startFeat() + std::min(sub * config_.chunkLen, missing * sub) +
                                  sub * config_.chunkRightContext);
        auto chunk = runReadyChunks();
        // The count advances only by emitted frames, so a round without any must leave the loop.
        // The timeline is still finalized, with fewer frames than the target.
        if (!chunk || chunk->finalizedFrameCount < 1) {
            logger_.warning("Sortformer finalize could not emit enough confirmed frames (" +
                            std::to_string(numFramesProcessed_) + " / " + std::to_string(target) + " frames)");
            break;
        }
        // Frames beyond the target were confirmed only because of the padding: they are dropped.
        const std::int64_t emitted = std::min(chunk->finalizedFrameCount, missing);
        DiarizerChunkResult result;
        // Each frame holds n values, so the cut falls on a frame boundary: 3 frames of 4 speakers
        // copy 12 values.
        result.finalizedPredictions.assign(chunk->finalizedPredictions.begin(),
                                           chunk->finalizedPredictions.begin() + emitted * n);
        result.finalizedFrameCount = emitted;
        result.startFrame = numFramesProcessed_;
        timeline_->addChunk(result);
        numFramesProcessed_ += emitted;
        last = std::move(result);
    }
    timeline_->finalize();
    return last;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingSpeakers,
                                                                      bool finalize, const ProgressCallback& progress) {
    const auto audio = resampled(samples, sourceSampleRate);
    std::lock_guard lock(lock_);
    return processWhole(audio, keepingSpeakers, finalize, progress);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteFile(const std::filesystem::path& file,
                                                                          std::optional<bool> keepingSpeakers,
                                                                          bool finalize,
                                                                          const ProgressCallback& progress) {
    const auto audio = AudioConverter::withSampleRate(double(config_.sampleRate)).resampleAudioFile(file);
    std::lock_guard lock(lock_);
    return processWhole(audio, keepingSpeakers, finalize, progress);
}

// Expects lock_ to be held and samples at the model's rate. It feeds the model from its own loader
// instead of features_, and gives the timeline the complete result in one step at the end.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processWhole(const std::vector<float>& samples,
                                                                   std::optional<bool> keepingSpeakers, bool finalize,
                                                                   const ProgressCallback& progress) {
    if (!models_) throw SortformerError::notInitialized();
    // Enrolled speakers live in the cache and FIFO; a fresh diarizer keeps them by default.
    const bool keep = keepingSpeakers.value_or(features_.featureBuffer().empty() && features_.audioBuffer().empty() &&
                                               diarizerChunkIndex_ == 0);
    // keep has to be settled before this point, because resetBuffers empties the buffers and
    // zeroes the chunk index that its default is read from.
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffers(keep);

    SortformerFeatureLoader loader(config_, samples);
    const std::int64_t sub = config_.subsamplingFactor;
    const auto total = std::int64_t(samples.size());
    std::vector<float> confirmed;
    std::vector<float> tentative;
    while (auto chunk = loader.next()) {
        const auto output = models_->runMainModel(chunk->features, chunk->frameCount, state_.spkcache,
                                                  state_.spkcacheLength, state_.fifo, state_.fifoLength);
        // The loader gives contexts in feature frames, while the updater takes model frames. With
        // a factor of 8, the left one is rounded to the nearest, so 8 gives 12 / 8 = 1, and the
        // right one is rounded up, so 50 gives 57 / 8 = 7.
        const auto result = stateUpdater_.streamingUpdate(state_, cutEmbeddings(output), output.predictions,
                                                          (chunk->leftContext + sub / 2) / sub,
                                                          (chunk->rightContext + sub - 1) / sub);
        confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
        tentative = result.tentative;
        ++diarizerChunkIndex_;
        // Progress is estimated from whole chunks and capped at the input length. With a factor of
        // 8, a chunkLen of 6 and a stride of 160, a chunk counts as 7680 samples, so a
        // 10000-sample input reports 7680 and then 10000.
        if (progress)
            progress(std::min(total, diarizerChunkIndex_ * sub * config_.chunkLen * config_.melStride), total,
                     diarizerChunkIndex_);
    }
    // The last chunk's tentative frames count as processed too: 480 confirmed and 28 tentative
    // values for 4 speakers make 127 frames.
    const auto values = std::int64_t(confirmed.size() + tentative.size());
    numFramesProcessed_ = values / config_.numSpeakers;
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_ << ", totalProbs=" << values
                  << ", totalFrames=" << numFramesProcessed_ << std::endl;
    }
    timeline_->rebuild(confirmed, tentative, keep, finalize);
    return timeline_;
}

} // namespace sonexa
