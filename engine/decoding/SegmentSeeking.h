#pragma once

#include "engine/core/DecodingOptions.h"
#include "engine/core/DecodingResult.h"
#include "engine/core/TranscriptionSegment.h"
#include "engine/core/TranscriptionTimings.h"
#include "engine/core/WhisperTokenizer.h"
#include "platform/ml/MLMultiArray.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace auralex {

// Turns one decoded window into timed segments and the next seek, and adds word timings.
// The engine's own is SegmentSeeker; a configuration may bring another.
class SegmentSeeking {
public:
    virtual ~SegmentSeeking() = default;

    // (next seek, segments); no segments when the window was skipped as silence.
    virtual std::pair<int64_t, std::optional<std::vector<TranscriptionSegment>>> findSeekPointAndSegments(
        const DecodingResult& decodingResult, const DecodingOptions& options, int64_t allSegmentsCount, int64_t currentSeek,
        int64_t segmentSize, int64_t sampleRate, int64_t timeToken, int64_t specialToken,
        const WhisperTokenizer& tokenizer) = 0;

    // The segments with their words; alignment weights hold one row per token of the segments.
    virtual std::vector<TranscriptionSegment> addWordTimestamps(
        const std::vector<TranscriptionSegment>& segments, const platform::MLMultiArray& alignmentWeights,
        const WhisperTokenizer& tokenizer, int64_t seek, int64_t segmentSize, std::string_view prependPunctuations,
        std::string_view appendPunctuations, float lastSpeechTimestamp, const DecodingOptions& options,
        const TranscriptionTimings& timings) = 0;
};

} // namespace auralex
