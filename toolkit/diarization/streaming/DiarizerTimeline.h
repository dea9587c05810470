#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/diarization/streaming/DiarizerChunkResult.h"
#include "toolkit/diarization/streaming/DiarizerSpeaker.h"
#include "toolkit/diarization/streaming/DiarizerTimelineConfig.h"
#include "toolkit/diarization/streaming/DiarizerTimelineError.h"
#include "toolkit/diarization/streaming/DiarizerTimelineUpdate.h"

namespace sonexa {

// Turns chunks of per-frame speaker probabilities into per-speaker segments: onset/offset
// hysteresis, pads, a minimum length and gap bridging. Finalized frames are never delivered again;
// tentative frames are re-evaluated with every chunk. A segment closed near the end of the
// finalized frames (at or past the finalization horizon) may still be continued by the next chunk:
// it is held per slot, shown as tentative, and moves to the finalized list once a horizon passes it
// or newer speech supersedes it.
// Thread rule: every operation takes the timeline's lock and is atomic; speakers are called with it
// held (timeline first, then speaker). Callbacks must not call the timeline.
class DiarizerTimeline {
public:
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };
    // Ordered by slot, so every iteration over speakers goes from the lowest slot up.
    using SpeakerTable = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    // A timeline built from complete arrays; throws DiarizerTimelineError for misaligned counts.
    static std::shared_ptr<DiarizerTimeline> initWithPredictions(const std::vector<float>& finalizedPredictions,
                                                                 const std::vector<float>& tentativePredictions,
                                                                 DiarizerTimelineConfig config, bool finalize);
    static std::shared_ptr<DiarizerTimeline> initWithPredictions(const std::vector<float>& finalizedPredictions,
                                                                 DiarizerTimelineConfig config, bool finalize);

    // Each of these throws DiarizerTimelineError for misaligned counts and then changed nothing.
    void rebuild(const std::vector<float>& finalizedPredictions, const std::vector<float>& tentativePredictions,
                 bool keepingSpeakers, bool finalize);
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    DiarizerTimelineUpdate addPredictions(const std::vector<float>& finalizedPredictions,
                                          const std::vector<float>& tentativePredictions);

    // End of stream: the tentative predictions and segments become final.
    void finalize();
    void reset(bool keepingSpeakers);
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);

    // Places a new speaker in the given or lowest free slot, or renames the slot's speaker; absent
    // for an index outside the slots or a full table.
    std::shared_ptr<DiarizerSpeaker> addSpeaker(std::optional<std::string> name,
                                                std::optional<std::int64_t> index = std::nullopt);
    // Puts the speaker into a slot; with handOver it takes the speech in progress there.
    std::shared_ptr<DiarizerSpeaker> assignSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                   std::optional<std::int64_t> index, bool handOver);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t index, bool resetState);

    const DiarizerTimelineConfig& config() const { return config_; }
    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    SpeakerTable speakers() const;
    // Keeps the entries whose key is a slot and sets each kept speaker's index to its key.
    void setSpeakers(const SpeakerTable& speakers);
    bool hasSegments() const;
    // NaN outside the stored finalized window or for a speaker past the slots.
    float finalizedPrediction(std::int64_t speaker, std::int64_t frame) const;
    float tentativePrediction(std::int64_t speaker, std::int64_t frame) const;

private:
    struct ClosedSegmentStats {
        std::int64_t start = 0;
        std::int64_t end = 0;
        float activitySum = 0;
        std::int64_t activeFrameCount = 0;
    };
    struct StreamingState {
        std::int64_t startFrame = 0;
        bool isSpeaking = false;
        float activitySum = 0;
        std::int64_t activeFrameCount = 0;
        std::optional<ClosedSegmentStats> lastSegment;
        // The kept segment of a finalized pass that ended at or past its horizon: the next chunk may
        // still continue it. It is the segment lastSegment describes, and sits in the tentative list.
        std::optional<DiarizerSegment> pending;
    };

    void validate(std::size_t finalizedCount, std::size_t tentativeCount) const;
    DiarizerTimelineUpdate applyChunk(const DiarizerChunkResult& chunk);
    void updateSegments(const std::vector<float>& predictions, std::int64_t frameCount, bool finalizedPass,
                        bool closeOpenSegments);
    void promotePending(std::int64_t slot, StreamingState& state);
    std::shared_ptr<DiarizerSpeaker> speakerAt(std::int64_t slot);
    std::shared_ptr<DiarizerSpeaker> existingSpeaker(std::int64_t slot) const;
    void resetDetection();
    void resetLocked(bool keepingSpeakers);
    void finalizeLocked();
    void trimStoredFrames();
    std::int64_t numTentativeFramesLocked() const;
    std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> index) const;
    float activityOf(float sum, std::int64_t count) const;

    const DiarizerTimelineConfig config_;
    mutable std::mutex mutex_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    SpeakerTable speakers_;
    std::int64_t numFinalizedFrames_ = 0;
    std::vector<StreamingState> states_;
};

} // namespace sonexa
