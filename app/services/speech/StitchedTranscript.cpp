/*
 * Keeps one list of final lines per track plus the latest chunk, whose lines may still change.
 * add() stitches a new chunk to the open one, moves the open one's lines to the final list and
 * opens the new chunk; segments() merges both tracks into a fresh copy.
 */
#include "app/services/speech/StitchedTranscript.h"

#include <algorithm>

namespace parlora {

namespace {

bool startsBefore(const TranscriptSegment& a, const TranscriptSegment& b) { return a.startTime < b.startTime; }

// New lines land at or near the end: the search runs from there.
void insertByStart(std::vector<TranscriptSegment>& lines, TranscriptSegment line) {
    // Only a strictly earlier start moves the position back, so a line goes behind those with an
    // equal start.
    auto at = lines.end();
    while (at != lines.begin() && line.startTime < std::prev(at)->startTime) --at;
    lines.insert(at, std::move(line));
}

} // namespace

void StitchedTranscript::add(HeardChunk chunk) {
    std::stable_sort(chunk.lines.begin(), chunk.lines.end(),
                     [](const HeardLine& a, const HeardLine& b) { return a.segment.startTime < b.segment.startTime; });
    Track& own = track(chunk.source);
    if (own.open) {
        // Has to come before close(), which moves the open chunk's lines away and empties it.
        ChunkStitch::stitch(*own.open, chunk);
        close(own);
    }
    own.open = std::move(chunk);
}

void StitchedTranscript::close(Track& track) {
    for (HeardLine& line : track.open->lines) insertByStart(track.done, std::move(line.segment));
    track.open.reset();
}

std::vector<TranscriptSegment> StitchedTranscript::linesOf(const Track& track) {
    std::vector<TranscriptSegment> lines;
    lines.reserve(track.done.size() + (track.open ? track.open->lines.size() : 0));
    lines = track.done;
    if (track.open)
        for (const HeardLine& line : track.open->lines) insertByStart(lines, line.segment);
    return lines;
}

std::vector<TranscriptSegment> StitchedTranscript::segments() const {
    const std::vector<TranscriptSegment> mic = linesOf(mic_), system = linesOf(system_);
    std::vector<TranscriptSegment> all;
    all.reserve(mic.size() + system.size());
    std::merge(mic.begin(), mic.end(), system.begin(), system.end(), std::back_inserter(all), startsBefore);
    return all;
}

} // namespace parlora
