#pragma once

#include <utility>
#include <vector>

#include <QString>

#include "app/model/Transcript.h"

namespace parlora {

// When one word of a line was said, in seconds from the recording's start.
struct TimedWord {
    double start = 0;
    double end = 0;
};

// A line as one chunk heard it.
struct HeardLine {
    TranscriptSegment segment;
    // The times of the line's words (the pieces of its text between white space), in order, where
    // the engine gave them; empty (or of another count) when it gave none: the words are then spread
    // over the line by their characters.
    std::vector<TimedWord> words;
};

// The lines that one stretch of a track gave: a live chunk, a stretch read from the files with
// context around it, or stored lines that were stitched before.
struct HeardChunk {
    AudioSource source = AudioSource::microphone;
    // The stretch of the track it heard. A stitch narrows it to the part whose words it keeps, so
    // that the chunk shares nothing with the neighbour it was stitched to.
    double start = 0;
    double end = 0;
    // Sorted by start.
    std::vector<HeardLine> lines;
};

// Joins the lines of two chunks of one track over the stretch both heard, as chunked recognisers
// merge their overlapping windows: the words both heard there are aligned by sliding one list over
// the other, the offset with the most equal words wins (letter case and the punctuation at a
// word's edges ignored), and the cut falls within that matched run (on a line's edge where one
// lies in it, else in its middle), so a word cut, guessed or written in part at either chunk's edge
// lands on the side that is cut away. Where no word aligns, the cut falls in the middle of the
// stretch by the words' times. Each word the two heard is kept once: a line loses only the words
// its neighbour keeps, its start or end moves to the cut, and a line left without words goes.
// Lines never grow, and the lines of one chunk are never compared with each other. Stitching the
// same two chunks again changes nothing.
// Thread rule: pure functions.
struct ChunkStitch {
    // Stitches `later` to `earlier`, the chunk of the same track heard before it; chunks of two
    // tracks, or that share no stretch, stay as they are.
    static void stitch(HeardChunk& earlier, HeardChunk& later);

    // The pieces of a text between white space, as [from, to) positions in it.
    static std::vector<std::pair<qsizetype, qsizetype>> pieces(const QString& text);
    // A piece in lower case without the punctuation at its edges; empty for punctuation alone.
    static QString wordKey(const QString& piece);

    // Seconds before and after the shared stretch in which a word may still be one both heard: the
    // words' times are estimates (spread by characters, where the engine gave none).
    static constexpr double reachSeconds = 1.0;
    // The most that two chunks' times of one word may differ by (a line's times are coarse)...
    static constexpr double sameWordSeconds = 2.0;
    // ...and of a word that is all the two have in common: "die" ending one sentence before the
    // shared stretch and opening another after it is no word heard twice.
    static constexpr double loneWordSeconds = 1.0;
};

} // namespace parlora
