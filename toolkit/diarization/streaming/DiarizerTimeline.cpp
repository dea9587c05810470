/*
 * Turns per-frame speaker probabilities into segments with a two-threshold detector for each
 * speaker slot, and stores the probabilities for lookup. A chunk goes through updateSegments
 * twice: a finalized pass that saves its detector state, then a tentative pass over the look-ahead
 * frames that works on a throwaway copy. A closed segment that later speech could still extend is
 * held as pending, shown in its speaker's tentative list, until promotePending moves it to the
 * finalized one. The outer methods take the timeline's lock, and the helpers that touch shared
 * state run under it without taking it again.
 */
#include "toolkit/diarization/streaming/DiarizerTimeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonexa {

namespace {

// The lookups return this for a frame or speaker they do not hold, so that it differs from a real
// probability of 0. NaN compares unequal to itself, so callers need std::isnan.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// A negative count becomes 0 here; cast directly to size_t it would ask for an enormous vector.
std::size_t slotCount(std::int64_t numSpeakers) { return numSpeakers > 0 ? std::size_t(numSpeakers) : 0; }

} // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(config), states_(slotCount(config.numSpeakers)) {}

std::shared_ptr<DiarizerTimeline> DiarizerTimeline::initWithPredictions(const std::vector<float>& finalized,
                                                                        const std::vector<float>& tentative,
                                                                        DiarizerTimelineConfig config, bool finalize) {
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    timeline->rebuild(finalized, tentative, false, finalize);
    return timeline;
}

std::shared_ptr<DiarizerTimeline> DiarizerTimeline::initWithPredictions(const std::vector<float>& finalized,
                                                                        DiarizerTimelineConfig config, bool finalize) {
    return initWithPredictions(finalized, {}, config, finalize);
}

// Each array must hold whole frames of numSpeakers values: with 4 speakers, 8 values pass and 10
// throw. Callers run this before they change anything, so a throw leaves the timeline as it was.
void DiarizerTimeline::validate(std::size_t finalizedCount, std::size_t tentativeCount) const {
    const std::int64_t n = config_.numSpeakers;
    // Zero speakers is handled apart because a remainder by zero is undefined; then only an empty
    // array passes.
    auto aligned = [n](std::size_t count) { return n == 0 ? count == 0 : std::int64_t(count) % n == 0; };
    if (!aligned(finalizedCount))
        throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
                                    std::int64_t(finalizedCount), n);
    if (!aligned(tentativeCount))
        throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedTentativePredictions,
                                    std::int64_t(tentativeCount), n);
}

void DiarizerTimeline::rebuild(const std::vector<float>& finalized, const std::vector<float>& tentative,
                               bool keepingSpeakers, bool finalize) {
    validate(finalized.size(), tentative.size());
    std::lock_guard lock(mutex_);
    resetLocked(keepingSpeakers);
    finalizedPredictions_ = finalized;
    tentativePredictions_ = tentative;
    // The floor of 1 avoids a division by zero. With no speakers the arrays have already been
    // checked to be empty, so the frame count is still 0.
    const std::int64_t n = std::max<std::int64_t>(1, config_.numSpeakers);
    const std::int64_t frames = std::int64_t(finalized.size()) / n;
    // The count is still 0 from the reset, so these frames are numbered from 0. It moves on only
    // after this pass, and the tentative pass then starts at the frame that follows.
    updateSegments(finalized, frames, true, false);
    numFinalizedFrames_ = frames;
    updateSegments(tentative, std::int64_t(tentative.size()) / n, false, true);
    if (finalize)
        finalizeLocked();
    else
        trimStoredFrames();
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    validate(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    std::lock_guard lock(mutex_);
    return applyChunk(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(const std::vector<float>& finalized,
                                                        const std::vector<float>& tentative) {
    validate(finalized.size(), tentative.size());
    std::lock_guard lock(mutex_);
    const std::int64_t n = std::max<std::int64_t>(1, config_.numSpeakers);
    DiarizerChunkResult chunk;
    // Read under the same lock that applyChunk runs under, so no other chunk can come in between
    // and make this start frame stale.
    chunk.startFrame = numFinalizedFrames_;
    chunk.finalizedPredictions = finalized;
    chunk.finalizedFrameCount = std::int64_t(finalized.size()) / n;
    chunk.tentativePredictions = tentative;
    chunk.tentativeFrameCount = std::int64_t(tentative.size()) / n;
    return applyChunk(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::applyChunk(const DiarizerChunkResult& chunk) {
    const std::int64_t n = config_.numSpeakers;
    finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                 chunk.finalizedPredictions.end());
    // Replaced, not appended: the new look-ahead takes the place of the old one.
    tentativePredictions_ = chunk.tentativePredictions;

    // The old look-ahead guesses are dropped and detected anew below. Capacity is kept because the
    // lists fill up again at once.
    for (auto& [slot, speaker] : speakers_) speaker->clearTentativeSegments(true);
    // A segment still open to continuation stays visible as tentative until it is final.
    for (std::size_t s = 0; s < states_.size(); ++s)
        if (states_[s].pending) speakerAt(std::int64_t(s))->appendTentativeSegment(*states_[s].pending);

    // Remembers how long each finalized list was, so that whatever lies beyond that length after
    // both passes can be reported as new.
    std::vector<std::size_t> finalizedCounts(states_.size(), 0);
    for (auto& [slot, speaker] : speakers_) finalizedCounts[std::size_t(slot)] = speaker->finalizedSegmentCount();

    // Counts that promise more values than the arrays hold are cut to what is there.
    auto usable = [n](std::int64_t count, std::size_t values) {
        // Rejects a count or speaker number of zero or less before the division. With 4 speakers,
        // a count of 12 and 40 values, the result is min(12, 10) = 10 frames.
        if (count <= 0 || n <= 0) return std::int64_t(0);
        return std::min(count, std::int64_t(values) / n);
    };
    const std::int64_t finalizedFrames = usable(chunk.finalizedFrameCount, chunk.finalizedPredictions.size());
    updateSegments(chunk.finalizedPredictions, finalizedFrames, true, false);
    // Must come between the two passes: updateSegments numbers frames from this count, so the
    // finalized pass needs the old value and the tentative pass the new one.
    numFinalizedFrames_ += finalizedFrames;
    updateSegments(chunk.tentativePredictions, usable(chunk.tentativeFrameCount, chunk.tentativePredictions.size()),
                   false, true);
    trimStoredFrames();

    DiarizerTimelineUpdate update;
    for (auto& [slot, speaker] : speakers_) {
        const auto segments = speaker->finalizedSegments();
        for (std::size_t i = finalizedCounts[std::size_t(slot)]; i < segments.size(); ++i)
            update.finalizedSegments.push_back(segments[i]);
    }
    // The whole tentative list is reported each time, not just the changes, so a receiver replaces
    // its earlier tentative segments with these.
    for (auto& [slot, speaker] : speakers_) {
        const auto segments = speaker->tentativeSegments();
        update.tentativeSegments.insert(update.tentativeSegments.end(), segments.begin(), segments.end());
    }
    update.chunkResult = chunk;
    return update;
}

float DiarizerTimeline::activityOf(float sum, std::int64_t count) const {
    return count > 0 ? sum / float(count) : 0.0f;
}

void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, std::int64_t frameCount,
                                      bool finalizedPass, bool closeOpenSegments) {
    // The closing pass goes on even without frames, so that speech still open after the finalized
    // pass shows up as a tentative segment.
    if (frameCount == 0 && !closeOpenSegments) return;
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t base = numFinalizedFrames_;
    // A segment ending before this frame can no longer be joined by speech in a later chunk. With
    // base 100, 10 frames, pads of 1 and 1 and minFramesOff 2, the horizon is 106. The earliest
    // later onset is frame 110, padded back to 109, and its gap to an end at 105 is 4, more than
    // 2.
    const std::int64_t horizon =
        base + frameCount - (config_.onsetPadFrames + config_.offsetPadFrames + config_.minFramesOff);
    for (std::int64_t s = 0; s < n; ++s) {
        // A working copy, written back only in the finalized pass. What the tentative pass detects
        // is therefore forgotten, and the next chunk resumes from the state after the last
        // finalized frame.
        StreamingState w = states_[std::size_t(s)];
        // A pending segment sits in the tentative list; any other last segment is already final.
        bool lastKeptFinalized = finalizedPass && !w.pending;
        for (std::int64_t j = 0; j < frameCount; ++j) {
            const float p = predictions[std::size_t(j * n + s)];
            if (!w.isSpeaking) {
                // Opening needs a value strictly above the onset threshold, while staying open
                // needs only the offset threshold. With 0.6 and 0.4, a frame at 0.5 continues
                // speech but does not start it, so values hovering near one threshold do not chop
                // a segment up.
                if (!(p > config_.onsetThreshold)) continue;
                // The padding reaches back before the onset but not before frame 0: an onset at
                // frame 1 with a pad of 3 starts at 0.
                const std::int64_t newStart = std::max<std::int64_t>(0, base + j - config_.onsetPadFrames);
                // Short gaps are bridged: with minFramesOff 3, a last end of 40 and a new start of
                // 43 make one segment. Padding can make the ranges overlap, and the negative gap
                // then passes too.
                if (w.lastSegment && newStart - w.lastSegment->end <= config_.minFramesOff) {
                    if (auto speaker = existingSpeaker(s)) {
                        if (w.pending)
                            speaker->removeTentativeSegment(w.pending->id);
                        else
                            speaker->popLastSegment(lastKeptFinalized);
                    }
                    w.pending.reset();
                    w.startFrame = w.lastSegment->start;
                    // Carries on from the earlier sum and count rather than from the mean, so each
                    // speech frame keeps equal weight. The silent frames in the bridged gap are
                    // not counted.
                    w.activitySum = w.lastSegment->activitySum + activityTransform(config_.activityType, p);
                    w.activeFrameCount = w.lastSegment->activeFrameCount + 1;
                } else {
                    // New speech: the held segment can no longer be continued, so it is final now.
                    if (finalizedPass) promotePending(s, w);
                    w.startFrame = newStart;
                    w.activitySum = activityTransform(config_.activityType, p);
                    w.activeFrameCount = 1;
                }
                w.isSpeaking = true;
            } else if (p >= config_.offsetThreshold) {
                w.activitySum += activityTransform(config_.activityType, p);
                w.activeFrameCount += 1;
            } else {
                // Frame j is the first quiet one, so base + j is already an exclusive end. The pad
                // may carry it past the frames received so far.
                const std::int64_t end = base + j + config_.offsetPadFrames;
                w.isSpeaking = false;
                // The length includes both pads and must exceed minFramesOn: with 5, a range from
                // 20 to 26 is kept. A run that fails leaves lastSegment alone, so the next onset
                // is still measured against the older segment.
                if (end - w.startFrame > config_.minFramesOn) {
                    const bool isFinal = finalizedPass && end < horizon;
                    DiarizerSegment segment(s, w.startFrame, end, isFinal, config_.frameDurationSeconds,
                                            activityOf(w.activitySum, w.activeFrameCount));
                    speakerAt(s)->appendSegment(segment);
                    w.lastSegment = ClosedSegmentStats{w.startFrame, end, w.activitySum, w.activeFrameCount};
                    lastKeptFinalized = isFinal;
                    // The copy has the same id as the segment just appended, which is how it is
                    // found again in the tentative list.
                    if (finalizedPass && !isFinal) w.pending = segment;
                }
                w.activitySum = 0;
                w.activeFrameCount = 0;
            }
        }
        if (finalizedPass) {
            // Lets a held segment settle without new speech. One ending at 108 misses a horizon of
            // 106 and is held; after 10 more frames the horizon is 116 and it is promoted.
            if (w.pending && w.pending->endFrame < horizon) promotePending(s, w);
            states_[std::size_t(s)] = w;
        }
        // Speech that is still open gets a provisional end at the last known frame plus the offset
        // pad. No minimum length is asked for here, so new speech is visible at once, and the
        // saved state stays open for the next chunk to continue.
        const std::int64_t closeAt = base + frameCount + config_.offsetPadFrames;
        if (closeOpenSegments && w.isSpeaking && w.startFrame < closeAt) {
            DiarizerSegment segment(s, w.startFrame, closeAt, false, config_.frameDurationSeconds,
                                    activityOf(w.activitySum, w.activeFrameCount));
            speakerAt(s)->appendTentativeSegment(segment);
        }
    }
}

// Moves the held segment under its own id, so whoever saw it as tentative can recognise it. If the
// speaker or the segment is gone from the timeline, nothing is added, but the slot still stops
// holding it.
void DiarizerTimeline::promotePending(std::int64_t slot, StreamingState& state) {
    if (!state.pending) return;
    if (auto speaker = existingSpeaker(slot)) {
        if (auto segment = speaker->removeTentativeSegment(state.pending->id)) {
            segment->isFinalized = true;
            speaker->appendFinalizedSegment(*segment);
        }
    }
    state.pending.reset();
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::speakerAt(std::int64_t slot) {
    // The lookup inserts an empty pointer for an unknown slot, and the next line fills it. This is
    // how a speaker comes into being when its slot yields a first segment.
    auto& entry = speakers_[slot];
    if (!entry) entry = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), slot, std::nullopt);
    return entry;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::existingSpeaker(std::int64_t slot) const {
    // Uses find because operator[] would add an empty entry, and the loops over speakers_
    // dereference each one unchecked.
    auto it = speakers_.find(slot);
    return it == speakers_.end() ? nullptr : it->second;
}

void DiarizerTimeline::finalize() {
    std::lock_guard lock(mutex_);
    finalizeLocked();
}

void DiarizerTimeline::finalizeLocked() {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    // Must run before the tentative array is cleared, since the number of frames is worked out
    // from that array's size.
    numFinalizedFrames_ += numTentativeFramesLocked();
    tentativePredictions_.clear();
    // The length filter matters for speech that was still open, which reached the tentative list
    // without a length check.
    for (auto& [slot, speaker] : speakers_) speaker->finalizeTentativeSegments(config_.minFramesOn, false);
    // Held segments were in the tentative lists and have just moved with them.
    for (auto& state : states_) state.pending.reset();
    trimStoredFrames();
}

void DiarizerTimeline::trimStoredFrames() {
    if (!config_.maxStoredFrames) return;
    // With 4 speakers and a limit of 100 frames, keep is 400 values; 460 stored values lose the
    // oldest 60, which is 15 whole frames. An absent limit keeps everything, and a negative one
    // counts as 0.
    const std::int64_t keep = std::max<std::int64_t>(0, *config_.maxStoredFrames) * std::max<std::int64_t>(0, config_.numSpeakers);
    const std::int64_t excess = std::int64_t(finalizedPredictions_.size()) - keep;
    // Only stored values go. numFinalizedFrames_ keeps counting from the start, so frame numbers
    // stay valid after a trim.
    if (excess > 0) finalizedPredictions_.erase(finalizedPredictions_.begin(), finalizedPredictions_.begin() + excess);
}

// Clears the probabilities, the frame count and the detector states but leaves the speakers to the
// caller. The next chunk is numbered from frame 0 again.
void DiarizerTimeline::resetDetection() {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    numFinalizedFrames_ = 0;
    states_.assign(slotCount(config_.numSpeakers), StreamingState{});
}

void DiarizerTimeline::resetLocked(bool keepingSpeakers) {
    resetDetection();
    if (!keepingSpeakers) {
        // Drops only the table's references: a speaker held elsewhere lives on with its segments.
        // Kept speakers are emptied instead, because their frame numbers belong to the old count.
        speakers_.clear();
        return;
    }
    for (auto& [slot, speaker] : speakers_) speaker->clearSegments();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard lock(mutex_);
    resetLocked(keepingSpeakers);
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    std::lock_guard lock(mutex_);
    resetDetection();
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        // The predicate runs with the timeline locked, so it should be quick and keep to the
        // speaker it is given. It sees the speaker's segments, which are cleared only afterwards.
        if (predicate(*it->second)) {
            it->second->clearSegments();
            ++it;
        } else {
            // erase returns the next valid iterator; advancing the erased one would be undefined
            // behaviour.
            it = speakers_.erase(it);
        }
    }
}

// A given index only has to be in range and may already be taken. Without one, the lowest free
// slot is chosen: with 0 and 2 in use, that is 1. The result is empty when every slot is taken.
std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> index) const {
    if (index) {
        if (*index < 0 || *index >= config_.numSpeakers) return std::nullopt;
        return index;
    }
    for (std::int64_t s = 0; s < config_.numSpeakers; ++s)
        if (!speakers_.count(s)) return s;
    return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::addSpeaker(std::optional<std::string> name,
                                                              std::optional<std::int64_t> index) {
    std::lock_guard lock(mutex_);
    const auto slot = chooseSlot(index);
    if (!slot) return nullptr;
    // Reached only with an explicit index, since the automatic choice picks free slots. The
    // speaker keeps its id and segments, and an absent name clears the one it had.
    if (auto existing = existingSpeaker(*slot)) {
        existing->setName(std::move(name));
        return existing;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), *slot, std::move(name));
    speakers_[*slot] = speaker;
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::assignSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                                 std::optional<std::int64_t> index, bool handOver) {
    if (!speaker) return nullptr;
    std::lock_guard lock(mutex_);
    const auto slot = chooseSlot(index);
    if (!slot) return nullptr;
    if (handOver) {
        // With handOver the slot's detector starts afresh for the new speaker. Without it the
        // state stays, and speech still open goes on to be credited to whoever now holds the slot.
        StreamingState& state = states_[std::size_t(*slot)];
        auto previous = existingSpeaker(*slot);
        if (state.isSpeaking && previous && previous != speaker) {
            const auto latest = previous->lastSegment();
            // Moves the latest segment only if it belongs to the speech now open. With speech open
            // since frame 50, a segment starting at 50 goes to the new speaker, while one starting
            // at 20 stays.
            if (latest && latest->startFrame >= state.startFrame) {
                if (auto moved = previous->popLatestSegment()) speaker->appendSegment(*moved);
            }
        }
        // The slot starts over, so its held segment stays with the previous speaker, as final.
        promotePending(*slot, state);
        state = StreamingState{};
    }
    // The table changes last, because both steps of the hand-over look up the previous speaker
    // under this slot.
    speakers_[*slot] = speaker;
    speaker->setIndex(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t index, bool resetState) {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= config_.numSpeakers) return nullptr;
    auto it = speakers_.find(index);
    if (it == speakers_.end()) return nullptr;
    // Takes its own reference first, since erase destroys the table's entry and could otherwise
    // end the speaker's life.
    auto removed = it->second;
    speakers_.erase(it);
    // The removed speaker keeps its segments, the held one included; no later chunk re-adds it.
    states_[std::size_t(index)].pending.reset();
    // Without this reset, speech open in the slot goes on, and its next segment creates a new
    // speaker there.
    if (resetState) states_[std::size_t(index)] = StreamingState{};
    return removed;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard lock(mutex_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard lock(mutex_);
    return tentativePredictions_;
}

// Counts all finalized frames since the last reset, including those whose stored values have been
// trimmed.
std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard lock(mutex_);
    return numFinalizedFrames_;
}

// For callers that already hold the lock. The count is derived from the array, so there is no
// second number to keep in step.
std::int64_t DiarizerTimeline::numTentativeFramesLocked() const {
    if (config_.numSpeakers <= 0) return 0;
    return std::int64_t(tentativePredictions_.size()) / config_.numSpeakers;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard lock(mutex_);
    return numTentativeFramesLocked();
}

std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard lock(mutex_);
    // Both parts are read under one lock; two separate calls could straddle a chunk and count its
    // frames wrongly.
    return numFinalizedFrames_ + numTentativeFramesLocked();
}

// These three take the lock through the frame getters, so they are not for use by code that
// already holds it.
float DiarizerTimeline::finalizedDuration() const { return float(numFinalizedFrames()) * config_.frameDurationSeconds; }
float DiarizerTimeline::tentativeDuration() const { return float(numTentativeFrames()) * config_.frameDurationSeconds; }
float DiarizerTimeline::duration() const { return float(numFrames()) * config_.frameDurationSeconds; }

DiarizerTimeline::SpeakerTable DiarizerTimeline::speakers() const {
    std::lock_guard lock(mutex_);
    // The table is a copy but its pointers are shared, so a change made to a speaker through it
    // shows in the timeline.
    return speakers_;
}

void DiarizerTimeline::setSpeakers(const SpeakerTable& speakers) {
    std::lock_guard lock(mutex_);
    speakers_.clear();
    for (const auto& [slot, speaker] : speakers) {
        // Skips empty pointers and slots out of range, because applyChunk dereferences each entry
        // and uses its slot to index a vector sized by the speaker count.
        if (slot < 0 || slot >= config_.numSpeakers || !speaker) continue;
        speaker->setIndex(slot);
        speakers_[slot] = speaker;
    }
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard lock(mutex_);
    for (const auto& [slot, speaker] : speakers_)
        if (speaker->hasSegments()) return true;
    return false;
}

float DiarizerTimeline::finalizedPrediction(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard lock(mutex_);
    const std::int64_t n = config_.numSpeakers;
    if (n <= 0 || speaker < 0 || speaker >= n) return notANumber;
    // The frame number of the oldest value still stored. With 500 frames finalized and 400 values
    // for 4 speakers, 100 frames remain and first is 400; speaker 2 at frame 450 is then at index
    // 50 * 4 + 2 = 202.
    const std::int64_t first = numFinalizedFrames_ - std::int64_t(finalizedPredictions_.size()) / n;
    if (frame < first || frame >= numFinalizedFrames_) return notANumber;
    return finalizedPredictions_[std::size_t((frame - first) * n + speaker)];
}

float DiarizerTimeline::tentativePrediction(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard lock(mutex_);
    const std::int64_t n = config_.numSpeakers;
    if (n <= 0 || speaker < 0 || speaker >= n) return notANumber;
    // Tentative frames are numbered on from the finalized ones: with 500 finalized, frame 503 is
    // row 3. Earlier frames give a negative row and so NaN.
    const std::int64_t k = frame - numFinalizedFrames_;
    if (k < 0 || k >= numTentativeFramesLocked()) return notANumber;
    return tentativePredictions_[std::size_t(k * n + speaker)];
}

} // namespace sonexa
