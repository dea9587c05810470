#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/UUID.h"

namespace sonexa {

// One speaker's half-open frame range [startFrame, endFrame) with its mean activity. Equality and
// order look only at the frames and the speaker slot. Thread rule: a plain value.
struct DiarizerSegment {
    platform::UUID id;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    bool isFinalized = false;
    float frameDurationSeconds = 0.08f;
    float activity = 0;

    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool isFinalized,
                    float frameDurationSeconds, float activity);
    // Frames are round(seconds / frameDurationSeconds), halves away from zero.
    static DiarizerSegment fromSeconds(std::int64_t speakerIndex, float startTime, float endTime, bool isFinalized,
                                       float frameDurationSeconds, float activity);

    std::int64_t frameCount() const { return endFrame - startFrame; }
    float startTime() const { return float(startFrame) * frameDurationSeconds; }
    float endTime() const { return float(endFrame) * frameDurationSeconds; }
    float duration() const { return float(endFrame - startFrame) * frameDurationSeconds; }
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Touching segments overlap too.
    bool overlaps(const DiarizerSegment& other) const {
        return other.endFrame >= startFrame && endFrame >= other.startFrame;
    }
    // Absorbs the other segment: frame-weighted activity, the union of both ranges.
    void merge(const DiarizerSegment& other);
    void extendEnd(std::int64_t frame);
    void extendStart(std::int64_t frame);

    bool operator==(const DiarizerSegment& other) const {
        return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
    }
    bool operator<(const DiarizerSegment& other) const;
    bool operator>(const DiarizerSegment& other) const { return other < *this; }
    bool operator<=(const DiarizerSegment& other) const { return !(other < *this); }
    bool operator>=(const DiarizerSegment& other) const { return !(*this < other); }
};

} // namespace sonexa
