#pragma once

#include "engine/core/TranscriptionSegment.h"

#include <functional>
#include <vector>

namespace auralex::subtitles {

// Calls `entry` with (start, end, text) for each word of a segment that has words, else once for
// the segment, in order.
inline void forEachEntry(const std::vector<TranscriptionSegment>& segments,
                         const std::function<void(float, float, const std::string&)>& entry) {
    for (const auto& segment : segments) {
        if (segment.words && !segment.words->empty()) {
            for (const auto& word : *segment.words) entry(word.start, word.end, word.word);
        } else {
            entry(segment.start, segment.end, segment.text);
        }
    }
}

} // namespace auralex::subtitles
