/*
 * Builds and edits one speaker's frame ranges, keeping positions as whole frame numbers so that
 * joining and sorting compare integers, not rounded seconds. Both ways of making a segment go
 * through the same constructor, which gives it a fresh random id.
 */
#include "toolkit/diarization/streaming/DiarizerSegment.h"

#include <algorithm>

#include "toolkit/diarization/streaming/DiarizerTimelineConfig.h"

namespace sonexa {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                 bool isFinalized, float frameDurationSeconds, float activity)
    : id(platform::UUID::random()), speakerIndex(speakerIndex), startFrame(startFrame), endFrame(endFrame),
      isFinalized(isFinalized), frameDurationSeconds(frameDurationSeconds), activity(activity) {}

DiarizerSegment DiarizerSegment::fromSeconds(std::int64_t speakerIndex, float startTime, float endTime,
                                             bool isFinalized, float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, secondsToFrames(startTime, frameDurationSeconds),
                           secondsToFrames(endTime, frameDurationSeconds), isFinalized, frameDurationSeconds,
                           activity);
}

void DiarizerSegment::merge(const DiarizerSegment& other) {
    // Both lengths are read before the range grows; taken afterwards, lengthA would be the length
    // of the union.
    const std::int64_t lengthA = endFrame - startFrame;
    const std::int64_t lengthB = other.endFrame - other.startFrame;
    const float total = float(lengthA) + float(lengthB);
    // 10 frames at 0.8 merged with 30 at 0.4 give (8 + 12) / 40 = 0.5. Frames in both ranges count
    // twice and frames in a gap not at all; two empty segments give 0 instead of a division by
    // zero.
    activity = total > 0 ? (activity * float(lengthA) + other.activity * float(lengthB)) / total : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

void DiarizerSegment::extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }
void DiarizerSegment::extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }

bool DiarizerSegment::operator<(const DiarizerSegment& other) const {
    if (startFrame != other.startFrame) return startFrame < other.startFrame;
    if (endFrame != other.endFrame) return endFrame < other.endFrame;
    return speakerIndex < other.speakerIndex;
}

} // namespace sonexa
