#pragma once

#include <vector>

#include "toolkit/diarization/streaming/DiarizerChunkResult.h"
#include "toolkit/diarization/streaming/DiarizerSegment.h"

namespace sonexa {

// What applying one chunk produced: the segments that became final with it, every tentative segment
// after it, and the chunk itself. Thread rule: a plain value.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

} // namespace sonexa
