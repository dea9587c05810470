/*
 * Runs streaming speaker diarization: audio is brought to the model's rate, queued, pushed through
 * a session, and the resulting probability rows are handed to the timeline as chunks. An installed
 * engine is required before audio can be processed; sessions are created when first needed.
 * Enrollment plays a clip through the same session that later audio continues, and a frame offset
 * then hides the clip's frames from the timeline. The methods that lock hold lock_ throughout
 * their work on the shared state, and the timeline takes its own lock inside that one.
 */
#include "toolkit/diarization/streaming/lseend/LSEENDDiarizer.h"

#include <algorithm>
#include <cstdio>

#include "toolkit/diarization/streaming/lseend/LSEENDError.h"
#include "toolkit/shared/audio/AudioConverter.h"

namespace sonexa {

namespace {

// The format must consume exactly one double. Text longer than 31 characters is cut off, since
// snprintf keeps within the buffer.
std::string formattedValue(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string labelOf(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

} // namespace

// The single speaker and the 0.1 s frame only serve until an engine is installed; installEngine
// replaces both with the model's values and leaves the thresholds, pads and minimums alone.
LSEENDDiarizer::LSEENDDiarizer(platform::MLComputeUnits computeUnits, const Settings& s)
    : LSEENDDiarizer(computeUnits, DiarizerTimelineConfig::inFrames({.numSpeakers = 1,
                                                                     .frameDurationSeconds = 0.1f,
                                                                     .onsetThreshold = s.onsetThreshold,
                                                                     .offsetThreshold = s.offsetThreshold,
                                                                     .onsetPadFrames = s.onsetPadFrames,
                                                                     .offsetPadFrames = s.offsetPadFrames,
                                                                     .minFramesOn = s.minFramesOn,
                                                                     .minFramesOff = s.minFramesOff,
                                                                     .activityType = DiarizerActivityType::sigmoids,
                                                                     .maxStoredFrames = s.maxStoredFrames})) {}

LSEENDDiarizer::LSEENDDiarizer(platform::MLComputeUnits computeUnits, DiarizerTimelineConfig timelineConfig)
    : computeUnits_(computeUnits), timeline_(std::make_shared<DiarizerTimeline>(timelineConfig)),
      timelineConfig_(timelineConfig) {}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant) {
    const auto descriptor = LSEENDModelDescriptor::resolve(variant);
    // The engine is built before the lock is taken, so other calls aren't held up meanwhile, and
    // an exception here leaves the current engine and timeline in place.
    auto engine = std::make_shared<LSEENDInferenceHelper>(descriptor, computeUnits_);
    std::lock_guard lock(lock_);
    installEngine(engine);
    logger_.info("Initialized LS-EEND " + ModelNames::LSEEND::rawValue(variant) + ": " +
                 std::to_string(engine->metadata().realOutputDim) + " speakers, " +
                 formattedValue("%.1f", engine->modelFrameHz()) + " Hz, " +
                 formattedValue("%.2f", engine->streamingLatencySeconds()) + "s latency");
}

void LSEENDDiarizer::initializeWithEngine(std::shared_ptr<LSEENDInferenceHelper> engine) {
    std::lock_guard lock(lock_);
    installEngine(std::move(engine));
    logger_.info("Initialized LS-EEND with pre-loaded engine");
}

// The caller holds lock_ and passes a non-null engine. Pads and minimums stay frame counts, so
// their length in seconds follows the new frame duration: 5 frames last 0.5 s at 10 Hz.
void LSEENDDiarizer::installEngine(std::shared_ptr<LSEENDInferenceHelper> engine) {
    timelineConfig_.numSpeakers = engine->metadata().realOutputDim;
    timelineConfig_.frameDurationSeconds = float(1.0 / engine->modelFrameHz());
    melSpectrogram_ = engine->featureConfig().makeMelSpectrogram();
    // Moved only now, because the lines above still read from the parameter.
    engine_ = std::move(engine);
    // A timeline's configuration is const, so a new speaker count needs a new timeline. A pointer
    // obtained earlier from timeline() keeps referring to the old one.
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
    session_.reset();
    resetStreamCounters();
}

// Dropping the queue also matters when an engine is installed: samples added before that were
// stored without conversion and must not reach a session.
void LSEENDDiarizer::resetStreamCounters() {
    pendingAudio_.clear();
    numFramesProcessed_ = 0;
    visibleStartFrameOffset_ = 0;
}

void LSEENDDiarizer::requireEngine() const {
    if (!engine_)
        throw LSEENDError(LSEENDError::Kind::modelPredictionFailed,
                          "LS-EEND processor not initialized. Call initialize() first.");
}

// The session is told the engine's own rate because the audio has already been converted by the
// time it is pushed. Callers run requireEngine first, as the engine is dereferenced here.
std::shared_ptr<LSEENDStreamingSession> LSEENDDiarizer::makeSession() const {
    return std::make_shared<LSEENDStreamingSession>(engine_, engine_->targetSampleRate(), melSpectrogram_);
}

bool LSEENDDiarizer::isAvailable() const {
    std::lock_guard lock(lock_);
    return engine_ != nullptr;
}

std::int64_t LSEENDDiarizer::numFramesProcessed() const {
    std::lock_guard lock(lock_);
    return numFramesProcessed_;
}

std::optional<std::int64_t> LSEENDDiarizer::targetSampleRate() const {
    std::lock_guard lock(lock_);
    if (!engine_) return std::nullopt;
    return engine_->targetSampleRate();
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
    std::lock_guard lock(lock_);
    if (!engine_) return std::nullopt;
    return engine_->modelFrameHz();
}

std::optional<std::int64_t> LSEENDDiarizer::numSpeakers() const {
    std::lock_guard lock(lock_);
    if (!engine_) return std::nullopt;
    return engine_->metadata().realOutputDim;
}

// Hands out the live object, not a snapshot: later audio, resets and enrollments show through it.
std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
    std::lock_guard lock(lock_);
    return timeline_;
}

std::optional<double> LSEENDDiarizer::streamingLatencySeconds() const {
    std::lock_guard lock(lock_);
    if (!engine_) return std::nullopt;
    return engine_->streamingLatencySeconds();
}

std::optional<std::int64_t> LSEENDDiarizer::decodeMaxSpeakers() const {
    std::lock_guard lock(lock_);
    if (!engine_) return std::nullopt;
    return engine_->decodeMaxSpeakers();
}

DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
    std::lock_guard lock(lock_);
    return timeline_->config();
}

// An absent rate means the samples already have the model's rate. They are also copied unchanged
// when the rates are equal or no engine is installed, which lets addAudio queue audio early
// without throwing.
std::vector<float> LSEENDDiarizer::resampleToModelRate(std::span<const float> samples, std::optional<double> rate) const {
    if (!engine_ || !rate || *rate == double(engine_->targetSampleRate()))
        return std::vector<float>(samples.begin(), samples.end());
    if (samples.empty()) return {};
    return AudioConverter::withSampleRate(double(engine_->targetSampleRate())).resample(samples, *rate);
}

// Counts the model frames covered by all audio the session has taken in, rounding a partial block
// up: with blocks of 1600 samples, 16001 samples give 11 frames. It goes by input and not by rows
// delivered, so frames the model still owes because of its latency are included.
std::int64_t LSEENDDiarizer::sessionFrames() const {
    if (!session_) return 0;
    const std::int64_t block = engine_->featureConfig().samplesPerModelFrame();
    return (session_->totalInputSamples() + block - 1) / block;
}

DiarizerChunkResult LSEENDDiarizer::chunkFrom(const LSEENDStreamingUpdate& u, bool withTentative) const {
    // Frames below the offset belong to an enrolled clip: the timeline must not see them at all.
    auto visible = [&](const LSEENDMatrix& rows, std::int64_t first) {
        // The clamp covers both ends: rows starting past the offset lose nothing, and rows wholly
        // below it are all dropped.
        const std::int64_t hidden = std::clamp<std::int64_t>(visibleStartFrameOffset_ - first, 0, rows.rows);
        return rows.rows > 0 && rows.columns > 0 ? rows.droppingFirstRows(hidden) : LSEENDMatrix::empty(rows.columns);
    };
    const LSEENDMatrix committed = visible(u.probabilities, u.startFrame);
    DiarizerChunkResult chunk;
    // Shifts session frames so that the first visible one is frame 0. With an offset of 12, five
    // rows starting at frame 10 lose two, and the remaining three start at 10 + 2 - 12 = 0. When
    // every row is hidden the sum can be negative, hence the lower bound of 0.
    chunk.startFrame = std::max<std::int64_t>(0, u.startFrame + (u.probabilities.rows - committed.rows) -
                                                     visibleStartFrameOffset_);
    if (committed.rows > 0 && committed.columns > 0) chunk.finalizedPredictions = committed.values;
    chunk.finalizedFrameCount = committed.rows;
    if (withTentative) {
        const LSEENDMatrix preview = visible(u.previewProbabilities, u.previewStartFrame);
        if (preview.rows > 0 && preview.columns > 0) chunk.tentativePredictions = preview.values;
        chunk.tentativeFrameCount = preview.rows;
    }
    return chunk;
}

// Only finalized rows left after hiding are counted; tentative ones are delivered again with later
// chunks and would be counted twice.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::apply(const LSEENDStreamingUpdate& update, bool withTentative) {
    const auto chunk = chunkFrom(update, withTentative);
    numFramesProcessed_ += chunk.finalizedFrameCount;
    return timeline_->addChunk(chunk);
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    std::lock_guard lock(lock_);
    const auto converted = resampleToModelRate(samples, sourceSampleRate);
    pendingAudio_.insert(pendingAudio_.end(), converted.begin(), converted.end());
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
    std::lock_guard lock(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::processSamples(std::span<const float> samples,
                                                                     std::optional<double> sourceSampleRate) {
    std::lock_guard lock(lock_);
    const auto converted = resampleToModelRate(samples, sourceSampleRate);
    pendingAudio_.insert(pendingAudio_.end(), converted.begin(), converted.end());
    return processLocked();
}

// Expects lock_ to be held. Gives nothing when no audio is queued or the session has no update
// yet; in the latter case the session has still consumed the audio.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::processLocked() {
    requireEngine();
    if (pendingAudio_.empty()) return std::nullopt;
    if (!session_) session_ = makeSession();
    std::optional<LSEENDStreamingUpdate> update;
    try {
        update = session_->pushAudio(pendingAudio_);
    } catch (...) {
        // The queue is emptied on failure too, so the next call doesn't push the same samples
        // again.
        pendingAudio_.clear();
        throw;
    }
    pendingAudio_.clear();
    if (!update) return std::nullopt;
    return apply(*update, true);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingSpeakers, bool finalize,
                                                                  const ProgressCallback& progress) {
    std::lock_guard lock(lock_);
    // Without an engine this merely copies the samples, and the check below then throws before any
    // stream state has changed.
    const auto audio = resampleToModelRate(samples, sourceSampleRate);
    requireEngine();
    return processWhole(audio, keepingSpeakers, finalize, progress);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processCompleteFile(const std::filesystem::path& file,
                                                                      std::optional<bool> keepingSpeakers,
                                                                      bool finalize, const ProgressCallback& progress) {
    std::lock_guard lock(lock_);
    // Checked first here, since the file is resampled to a rate read from the engine.
    requireEngine();
    const auto audio = AudioConverter::withSampleRate(double(engine_->targetSampleRate())).resampleAudioFile(file);
    return processWhole(audio, keepingSpeakers, finalize, progress);
}

// Runs a whole recording as one stream, with lock_ held by the caller. The returned timeline is
// the diarizer's own, so the next run or reset changes it. With finalize false, the tentative
// state is left open.
std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processWhole(const std::vector<float>& samples,
                                                               std::optional<bool> keepingSpeakers, bool finalize,
                                                               const ProgressCallback& progress) {
    // Must be read before the counters are cleared below. By default speakers are kept only if
    // nothing has been streamed, which is also the state enrollSpeaker leaves behind, so enrolled
    // speakers survive.
    const bool keep = keepingSpeakers.value_or(numFramesProcessed_ == 0 && pendingAudio_.empty());
    timeline_->reset(keep);
    numFramesProcessed_ = 0;
    pendingAudio_.clear();
    std::shared_ptr<LSEENDStreamingSession> session;
    // An existing session is continued so that the model keeps what it heard during enrollment.
    // Otherwise the recording gets a local session that is not stored in session_.
    const bool stored = keep && session_;
    if (stored) {
        session = session_;
    } else {
        if (!keep) {
            visibleStartFrameOffset_ = 0;
            session_.reset();
        }
        session = makeSession();
    }
    if (auto update = session->pushAudio(samples)) apply(*update, true);
    const auto total = std::int64_t(samples.size());
    if (progress) progress(total, total, 1);
    // The flush yields the rows still held back by the model's latency. No preview is passed on,
    // as no later audio will revise it.
    if (auto update = session->finalize()) apply(*update, false);
    // A finalized session can't be the start of the next stream, so the stored one is let go.
    if (stored) session_.reset();
    if (finalize) timeline_->finalize();
    return timeline_;
}

// Ends the stream in order: queued audio first, then the session's flush, then the timeline, so
// that the last rows are in place before open segments are closed. The engine stays installed, and
// the next audio starts a new session.
std::optional<DiarizerChunkResult> LSEENDDiarizer::finalize() {
    std::lock_guard lock(lock_);
    if (!engine_ || !session_) return std::nullopt;
    std::optional<DiarizerChunkResult> pendingChunk, flushChunk;
    if (!pendingAudio_.empty()) {
        std::optional<LSEENDStreamingUpdate> update;
        try {
            update = session_->pushAudio(pendingAudio_);
        } catch (...) {
            pendingAudio_.clear();
            throw;
        }
        pendingAudio_.clear();
        if (update) {
            // Preview rows are left out because the flush that follows ends the stream.
            pendingChunk = chunkFrom(*update, false);
            numFramesProcessed_ += pendingChunk->finalizedFrameCount;
            timeline_->addChunk(*pendingChunk);
        }
    }
    if (auto update = session_->finalize()) {
        flushChunk = chunkFrom(*update, false);
        numFramesProcessed_ += flushChunk->finalizedFrameCount;
        timeline_->addChunk(*flushChunk);
    }
    timeline_->finalize();
    session_.reset();
    return flushChunk ? flushChunk : pendingChunk;
}

// Also forgets enrollments: the speakers, the session that heard their clips and the hidden offset
// all go. The engine stays, so audio can be processed again at once.
void LSEENDDiarizer::reset() {
    std::lock_guard lock(lock_);
    session_.reset();
    timeline_->reset(false);
    resetStreamCounters();
    logger_.debug("LS-EEND state reset");
}

// The timeline object survives with its last configuration, so timeline() and timelineConfig()
// still answer while the engine getters return nothing.
void LSEENDDiarizer::cleanup() {
    std::lock_guard lock(lock_);
    engine_.reset();
    session_.reset();
    melSpectrogram_.reset();
    timeline_->reset(false);
    resetStreamCounters();
    logger_.info("LS-EEND resources cleaned up");
}

// Picks the speaker with the most speech frames; on a tie the lowest slot wins, so counts of 0, 40
// and 40 choose slot 1. The first speaker is taken even with no speech, which is why enrollSpeaker
// also checks for segments. Takes no lock_ itself, as enrollSpeaker already holds it.
std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::dominantSpeaker() const {
    std::shared_ptr<DiarizerSpeaker> chosen;
    std::int64_t most = 0;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        const std::int64_t frames = speaker->speechFrameCount();
        if (!chosen || frames > most) {
            chosen = speaker;
            most = frames;
        }
    }
    return chosen;
}

// Plays the clip through the session, gives the name to the speaker who talked most in it, then
// clears the clip's segments from the timeline. Returns null if the clip is empty or too short,
// has no detected speech, or matches a named speaker that may not be overwritten.
std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    std::lock_guard lock(lock_);
    requireEngine();
    const auto clip = resampleToModelRate(samples, sourceSampleRate);
    const std::string label = labelOf(name);
    if (clip.empty()) {
        logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
        return nullptr;
    }
    if (timeline_->hasSegments())
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    timeline_->reset(true);
    // Remembers the slots occupied before the clip, so that extra speakers the clip brings up can
    // be told apart and removed afterwards.
    std::vector<std::int64_t> keepSet;
    for (const auto& [slot, speaker] : timeline_->speakers()) keepSet.push_back(slot);
    numFramesProcessed_ = 0;
    visibleStartFrameOffset_ = 0;
    pendingAudio_.clear();
    // Reusing the session lets several enrollments build on one another in the same model state.
    if (!session_) session_ = makeSession();

    // Whatever happens next, the clip's frames stay hidden from the streams that follow.
    auto close = [&] {
        // The session has consumed the clip even when enrollment fails, so the offset moves past
        // it in each case.
        visibleStartFrameOffset_ = sessionFrames();
        numFramesProcessed_ = 0;
        // keepSet is captured by reference, so a slot added just before close() is called is kept
        // as well.
        timeline_->resetKeepingSpeakersWhere([&](const DiarizerSpeaker& speaker) {
            return std::find(keepSet.begin(), keepSet.end(), speaker.index()) != keepSet.end();
        });
        pendingAudio_.clear();
    };
    const auto update = session_->pushAudio(clip);
    // Preview rows alone are enough to go on: a short clip may not have produced committed rows
    // yet.
    if (!update || (update->probabilities.isEmpty() && update->previewProbabilities.isEmpty())) {
        logger_.warning("Failed to enroll speaker " + label + ": not enough audio was provided. " +
                        "Please provide at least " + formattedValue("%.2f", engine_->streamingLatencySeconds()) +
                        " seconds of speech.");
        close();
        return nullptr;
    }
    // The clip's own chunk: nothing of it is hidden yet.
    apply(*update, true);

    std::shared_ptr<DiarizerSpeaker> result;
    const auto chosen = dominantSpeaker();
    if (chosen && chosen->hasSegments()) {
        const auto oldName = chosen->name();
        if (oldName && !overwritingAssignedSpeakerName) {
            logger_.warning("Failed to enroll speaker " + label + ": diarizer matched existing speaker '" + *oldName +
                            "' " + "at index " + std::to_string(chosen->index()) +
                            " and overwritingAssignedSpeakerName=false");
            close();
            return nullptr;
        }
        if (oldName)
            logger_.warning("Newly-enrolled speaker " + label + " will overwrite the old one named " + *oldName +
                            " at index " + std::to_string(chosen->index()));
        chosen->setName(name);
        // Has to happen before close(), which would otherwise remove a speaker that first appeared
        // in this clip.
        keepSet.push_back(chosen->index());
        result = chosen;
    } else {
        logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
    }
    close();
    logger_.info("Enrolled speaker " + label + " with " + std::to_string(clip.size()) + " samples " + "(" +
                 formattedValue("%.1f", double(float(clip.size()) / float(engine_->targetSampleRate()))) + "s), " +
                 "visible offset=" + std::to_string(visibleStartFrameOffset_));
    return result;
}

} // namespace sonexa
