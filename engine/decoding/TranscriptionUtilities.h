#pragma once

#include "engine/core/TranscriptionResult.h"
#include "engine/core/TranscriptionSegment.h"
#include "engine/core/WordTiming.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace auralex {

// Post-processing of results for users of the engine. Stateless.
struct TranscriptionUtilities {
    TranscriptionUtilities() = delete;

    // The segment moved by `offset` seconds: seek by trunc(offset x 16000) samples, times and word times by offset.
    static TranscriptionSegment offsetSegment(const TranscriptionSegment& segment, float offset);
    // "[start --> end] text" (two decimals) with timestamps, else the text alone; texts as stored.
    static std::vector<std::string> segmentLines(const std::vector<TranscriptionSegment>& segments, bool withTimestamps);
    // Equal after lower-casing, "-" to blank, dropping punctuation, collapsing blanks and trimming.
    static bool wordsMatch(const std::string& first, const std::string& second);
    // The matching run of B's words (B's timings) from the start.
    static std::vector<WordTiming> commonWordPrefix(const std::vector<WordTiming>& first, const std::vector<WordTiming>& second);
    // B's words after that run.
    static std::vector<WordTiming> wordsAfterCommonPrefix(const std::vector<WordTiming>& first, const std::vector<WordTiming>& second);
    // One result of several: texts joined by a blank (or the confirmed words' texts), segments in
    // order with running ids 0, 1, 2, ..., the first present result's language ("en" without one),
    // timings merged field by field.
    static TranscriptionResult mergeTranscriptionResults(const std::vector<std::shared_ptr<const TranscriptionResult>>& results,
                                                         const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);
    static std::string normalizedForComparison(const std::string& text);
};

} // namespace auralex
