/*
 * Runs audio through the recurrent model frame by frame and collects its logits; whole-file
 * inference is the same path with one big push. pushAudio() turns samples into feature frames,
 * ingestFeatures() steps the model and commits frames once the convolution delay has passed, and
 * makeUpdate() adds a preview of those still pending. The pending count is totalFeatureFrames_
 * minus emittedFrames_, so both counters must keep pace with state_. finalize() pads, flushes and
 * decodes that remainder, after which pushes are refused. Model steps take the engine's
 * non-recursive lock themselves, so callers must not hold it.
 */
#include "toolkit/diarization/streaming/lseend/LSEENDStreamingSession.h"

#include <cmath>
#include <limits>

#include "toolkit/diarization/streaming/lseend/LSEENDError.h"
#include "toolkit/shared/audio/AudioConverter.h"

namespace sonexa {

LSEENDStreamingSession::LSEENDStreamingSession(std::shared_ptr<LSEENDInferenceHelper> engine,
                                               std::int64_t inputSampleRate,
                                               std::shared_ptr<AudioMelSpectrogram> melSpectrogram)
    : engine_(std::move(engine)), inputSampleRate_(inputSampleRate) {
    // A session does not resample, so the rate must match exactly; infer() converts its samples
    // before opening one.
    if (inputSampleRate_ != engine_->targetSampleRate())
        throw LSEENDError(LSEENDError::Kind::unsupportedAudio,
                          "Stateful LS-EEND streaming expects " + std::to_string(engine_->targetSampleRate()) +
                              " Hz audio, received " + std::to_string(inputSampleRate_) + " Hz.");
    featureExtractor_ = std::make_unique<LSEENDStreamingFeatureExtractor>(
        engine_->metadata(), melSpectrogram ? std::move(melSpectrogram) : engine_->melSpectrogram());
    state_ = engine_->makeInitialState();
    zeroFrame_.assign(std::size_t(engine_->metadata().inputDim), 0.0f);
}

LSEENDMatrix LSEENDStreamingSession::rowsOf(std::vector<float> values) const {
    const std::int64_t columns = engine_->decodeMaxSpeakers();
    // The matrix constructor throws if the values do not fill whole rows; no values give 0 rows of
    // full width.
    const std::int64_t rows = std::int64_t(values.size()) / columns;
    return LSEENDMatrix(rows, columns, std::move(values));
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::pushAudio(std::span<const float> samples) {
    if (finalized_) throw LSEENDError(LSEENDError::Kind::unsupportedAudio, "Streaming session already finalized.");
    if (samples.empty()) return std::nullopt;
    totalInputSamples_ += std::int64_t(samples.size());
    const auto features = featureExtractor_->pushAudio(samples);
    return makeUpdate(ingestFeatures(features), true);
}

LSEENDMatrix LSEENDStreamingSession::ingestFeatures(const LSEENDMatrix& features) {
    std::vector<float> out;
    const std::int64_t delay = engine_->metadata().convDelay;
    for (std::int64_t r = 0; r < features.rows; ++r) {
        // The first convDelay frames only feed the state. With a delay of 9, the tenth feature
        // frame is the first to emit, as output frame 0, and 9 frames stay pending from then on.
        const float decode = totalFeatureFrames_ < delay ? 0.0f : 1.0f;
        LSEENDInferenceHelper::StepResult step;
        {
            // The lock covers one frame, not the loop, so sessions sharing the engine can take
            // turns.
            std::lock_guard lock(engine_->lock());
            step = engine_->step(features.row(r), state_, 1.0f, decode);
        }
        state_ = std::move(step.state);
        ++totalFeatureFrames_;
        if (decode == 1.0f) {
            out.insert(out.end(), step.logits.begin(), step.logits.end());
            ++emittedFrames_;
        }
    }
    return rowsOf(std::move(out));
}

// Steps with ingest 0 and decode 1 on a zero frame, once for each pending frame. It advances only
// its own state and leaves the session's counters alone, so finalize() has to add the returned
// rows itself.
LSEENDMatrix LSEENDStreamingSession::decodePending(LSEENDModelState state, std::int64_t count) const {
    std::vector<float> out;
    for (std::int64_t i = 0; i < count; ++i) {
        LSEENDInferenceHelper::StepResult step;
        {
            std::lock_guard lock(engine_->lock());
            step = engine_->step(zeroFrame_, state, 0.0f, 1.0f);
        }
        out.insert(out.end(), step.logits.begin(), step.logits.end());
        state = std::move(step.state);
    }
    return rowsOf(std::move(out));
}

LSEENDMatrix LSEENDStreamingSession::cropToRealOutputs(const LSEENDMatrix& matrix) {
    // With fewer than three columns nothing lies between the first and the last. Otherwise, of 10
    // columns, those with index 1 to 8 remain.
    if (matrix.columns < 3) return LSEENDMatrix(0, 0, {});
    const std::int64_t width = matrix.columns - 2;
    std::vector<float> out;
    out.reserve(std::size_t(matrix.rows * width));
    for (std::int64_t r = 0; r < matrix.rows; ++r) {
        const auto row = matrix.row(r);
        out.insert(out.end(), row.begin() + 1, row.begin() + 1 + width);
    }
    return LSEENDMatrix(matrix.rows, width, std::move(out));
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::makeUpdate(const LSEENDMatrix& logits, bool withPreview) {
    LSEENDStreamingUpdate update;
    // emittedFrames_ must already include these rows: 30 emitted with 5 rows here means a start at
    // 25. This is why finalize() adds its tail to the counter first.
    update.startFrame = emittedFrames_ - logits.rows;
    update.logits = cropToRealOutputs(logits);
    update.probabilities = cropToRealOutputs(logits.applyingSigmoid());
    // Stored uncropped and before the early return, because result() rebuilds everything from
    // these chunks.
    if (logits.rows > 0) fullLogitChunks_.push_back(logits);
    LSEENDMatrix preview = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
    if (withPreview) preview = decodePending(state_.copy(), totalFeatureFrames_ - emittedFrames_);
    update.previewLogits = cropToRealOutputs(preview);
    update.previewProbabilities = cropToRealOutputs(preview.applyingSigmoid());
    // Early pushes can yield a preview without committed frames; there is no update only when both
    // are empty.
    if (update.logits.isEmpty() && update.previewLogits.isEmpty()) return std::nullopt;
    update.previewStartFrame = emittedFrames_;
    update.frameHz = engine_->modelFrameHz();
    update.durationSeconds = double(totalInputSamples_) / double(std::max<std::int64_t>(1, inputSampleRate_));
    update.totalEmittedFrames = emittedFrames_;
    return update;
}

// Tells how many zeros bring the audio up to the expected number of model frames. At 8000 Hz, 10
// frames per second and blocks of 800, 12500 samples round to 16 frames, need 12800 and get 300
// zeros; 12300 round to 15 frames and get none.
std::int64_t LSEENDStreamingSession::finalizationPadding(std::int64_t expectedFrames) const {
    if (expectedFrames < 1) return 0;
    const std::int64_t block = engine_->metadata().resolvedHopLength() * engine_->metadata().resolvedSubsampling();
    std::int64_t samples = 0;
    if (__builtin_mul_overflow(expectedFrames, block, &samples))
        throw LSEENDError(LSEENDError::Kind::unsupportedAudio, "Finalization padding overflowed for " +
                                                                   std::to_string(expectedFrames) + " frames at block size " +
                                                                   std::to_string(block) + ".");
    return std::max<std::int64_t>(0, samples - totalInputSamples_);
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::finalize() {
    if (finalized_) return std::nullopt;
    const auto expected = std::int64_t(std::round(engine_->modelFrameHz() * double(totalInputSamples_) /
                                                  double(std::max<std::int64_t>(1, inputSampleRate_))));
    const std::int64_t padding = finalizationPadding(expected);
    LSEENDMatrix joined = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
    if (padding > 0) {
        const std::vector<float> zeros(std::size_t(padding), 0.0f);
        // The zeros go straight to the extractor rather than through pushAudio(), which would
        // count them as input and lengthen the reported duration.
        joined = joined.appendingRows(ingestFeatures(featureExtractor_->pushAudio(zeros)));
    }
    joined = joined.appendingRows(ingestFeatures(featureExtractor_->flush()));
    const std::int64_t pending = totalFeatureFrames_ - emittedFrames_;
    // state_ needs no deep copy here, as the session does not step the model again once finalized.
    const auto tail = pending > 0 ? decodePending(state_, pending) : LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
    emittedFrames_ += tail.rows;
    finalized_ = true;
    joined = joined.appendingRows(tail);
    return makeUpdate(joined, false);
}

LSEENDInferenceResult LSEENDStreamingSession::result() const {
    LSEENDMatrix joined = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
    // Chunks are joined in push order; before finalize() they hold just the frames committed so
    // far.
    for (const auto& chunk : fullLogitChunks_) joined = joined.appendingRows(chunk);
    LSEENDInferenceResult out;
    out.logits = cropToRealOutputs(joined);
    out.fullProbabilities = joined.applyingSigmoid();
    out.probabilities = cropToRealOutputs(out.fullProbabilities);
    out.fullLogits = joined;
    out.frameHz = engine_->modelFrameHz();
    out.durationSeconds = double(totalInputSamples_) / double(std::max<std::int64_t>(1, inputSampleRate_));
    return out;
}

std::shared_ptr<LSEENDStreamingSession> LSEENDInferenceHelper::makeSession(
    std::int64_t inputSampleRate, std::shared_ptr<AudioMelSpectrogram> melSpectrogram) {
    // shared_from_this() throws unless a shared_ptr already owns the helper; the session then
    // shares that ownership and keeps the helper alive.
    return std::make_shared<LSEENDStreamingSession>(shared_from_this(), inputSampleRate, std::move(melSpectrogram));
}

LSEENDInferenceResult LSEENDInferenceHelper::infer(std::span<const float> samples, std::int64_t sampleRate) {
    const auto audio = resampleIfNeeded(samples, sampleRate);
    auto session = makeSession(targetSampleRate_);
    // The returned update can be dropped because the session keeps its committed logits for
    // result().
    if (!audio.empty()) session->pushAudio(audio);
    session->finalize();
    return session->result();
}

LSEENDInferenceResult LSEENDInferenceHelper::inferFile(const std::filesystem::path& file) {
    const auto audio = AudioConverter::withSampleRate(double(targetSampleRate_)).resampleAudioFile(file);
    return infer(audio, targetSampleRate_);
}

LSEENDStreamingSimulationResult LSEENDInferenceHelper::simulateStreaming(const std::filesystem::path& file,
                                                                         double chunkSeconds) {
    const auto audio = AudioConverter::withSampleRate(double(targetSampleRate_)).resampleAudioFile(file);
    const auto n = std::int64_t(audio.size());
    // At least one sample, so that the loop advances even for a zero duration. At 8000 Hz, 0.5 s
    // gives 4000, and 10000 samples are pushed as 4000, 4000 and 2000.
    const std::int64_t chunk = std::max<std::int64_t>(1, std::int64_t(std::round(double(targetSampleRate_) * chunkSeconds)));
    auto session = makeSession(targetSampleRate_);
    auto seconds = [&](std::int64_t end) {
        return std::round(double(end) / double(targetSampleRate_) * 1000.0) / 1000.0;
    };
    LSEENDStreamingSimulationResult out;
    std::int64_t index = 1;
    for (std::int64_t m = 0; m < n; m += chunk) {
        const std::int64_t end = std::min(m + chunk, n);
        const auto update = session->pushAudio(std::span(audio).subspan(std::size_t(m), std::size_t(end - m)));
        // A chunk without an update still gets an entry, with 0 frames. Preview frames are left
        // out of the count, as it reads only the committed probabilities.
        out.updates.push_back({index, seconds(end), update ? update->probabilities.rows : 0, session->emittedFrames(), false});
        ++index;
    }
    if (const auto update = session->finalize())
        out.updates.push_back({index, seconds(n), update->probabilities.rows, session->emittedFrames(), true});
    out.result = session->result();
    return out;
}

} // namespace sonexa
