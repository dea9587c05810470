#pragma once

#include <optional>
#include <vector>

#include "app/services/speech/ChunkStitch.h"

namespace parlora {

// A recording's transcript as its chunks come: each chunk is stitched to the chunk of its track
// heard before it (ChunkStitch), and its lines join the transcript. A chunk's lines are final once
// the next chunk of its track was stitched to it; the last chunk of each track stays open until then.
// The cost of a chunk does not grow with the transcript, nor does that of a line handed over.
// Thread rule: one thread at a time.
class StitchedTranscript {
public:
    // The next chunk of its track: chunks of one track come in the order of their start. A chunk
    // that shares no stretch with the one before (the one between failed) is joined as it is.
    void add(HeardChunk chunk);
    // The lines so far, sorted by start (the microphone's first where two start together).
    std::vector<TranscriptSegment> segments() const;

private:
    struct Track {
        std::vector<TranscriptSegment> done; // sorted by start
        std::optional<HeardChunk> open;
    };
    Track& track(AudioSource source) { return source == AudioSource::microphone ? mic_ : system_; }
    static void close(Track& track);
    static std::vector<TranscriptSegment> linesOf(const Track& track);

    Track mic_;
    Track system_;
};

} // namespace parlora
