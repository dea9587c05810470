#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/UUID.h"
#include "toolkit/diarization/streaming/DiarizerSegment.h"

namespace sonexa {

// One speaker of a timeline: a slot, an optional name, and its finalized and tentative segments.
// Thread rule: every operation takes the speaker's own lock, so each is atomic; returned lists are
// copies. A speaker never calls its timeline (the lock order is timeline, then speaker).
class DiarizerSpeaker {
public:
    explicit DiarizerSpeaker(platform::UUID id = platform::UUID::random(), std::int64_t index = 0,
                             std::optional<std::string> name = std::nullopt);

    const platform::UUID& id() const { return id_; }
    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name);
    // The name, else "Speaker <index>"; also the speaker's description.
    std::string displayName() const;
    std::int64_t index() const;
    void setIndex(std::int64_t index);

    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    bool hasSegments() const;
    std::size_t segmentCount() const;
    std::size_t finalizedSegmentCount() const;
    std::size_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t speechFrameCount() const;
    std::int64_t finalizedSpeechFrameCount() const;
    std::int64_t tentativeSpeechFrameCount() const;

    // Unless keepAll, drops tentative segments shorter than minFrames; moves the rest, unchanged, to
    // the finalized list.
    void finalizeTentativeSegments(std::int64_t minFrames, bool keepAll);
    void clearSegments();
    void clearTentativeSegments(bool keepingCapacity);
    void appendTentativeSegment(const DiarizerSegment& segment);
    void appendFinalizedSegment(const DiarizerSegment& segment);
    // To the finalized list when the segment is finalized, else to the tentative list.
    void appendSegment(const DiarizerSegment& segment);
    std::optional<DiarizerSegment> popLastTentativeSegment();
    std::optional<DiarizerSegment> popLastFinalizedSegment();
    std::optional<DiarizerSegment> popLastSegment(bool finalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLatestSegment();
    // Removes the tentative segment with this id; absent when there is none.
    std::optional<DiarizerSegment> removeTentativeSegment(const platform::UUID& segmentId);

private:
    const platform::UUID id_;
    mutable std::mutex mutex_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

} // namespace sonexa
