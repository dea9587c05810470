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
// merge their overlapping windows. The words both heard there are aligned in order, as sequences
// with gaps (a word one chunk missed, cut or wrote otherwise leaves a gap in the other): the
// alignment worth most wins, each pair of equal words worth less the further apart its two times
// lie, so that a word said again a second later does not outweigh the one both heard. Words are
// equal by how they are spoken (letter case, punctuation and hyphens aside, "OK" as "okay", "zehn"
// as "10"). Words of both chunks that the alignment leaves between the same two pairs at about the
// same time are one moment heard two ways ("Freitag" and "Donnerstag" for the one day said), matched
// one to one: one chunk keeps it, the one that heard it farther from its own edge. A word its
// chunk's edge cut (the earlier chunk's last, the later chunk's first) gives way to the other's word
// at that time, whichever word that is ("Rad" guessed for a cut "Rathaus"), and a word an edge cut
// in part ("Bud") to its whole ("Budget") in any writing; a last word with its closing punctuation
// ("Plan.") was heard to its end and is neither. Where the two share no word, only a part gives way
// to its whole: nothing shows then how their times line up. A word that only one chunk has, where
// the other holds none at that time, stays: better twice than lost. Of the cuts, the one with the
// fewest words lost plus twice wins (a moment heard two ways counted as one word), then one on a
// line's edge, then one in the middle of the pairs. A line loses words only at its start or its end,
// which moves to the cut, and a line left without words goes (as does punctuation left alone at a
// chunk's edge where the other heard words there, and a line the engine placed at or past the
// earlier chunk's end, which the later chunk heard: only a recording's last chunk keeps such a
// line). A sound marker both heard ("[Musik]" as a line of its own) is kept by each only on its side
// of the cut. Lines never grow, and the lines of one chunk are never compared with each other.
// Stitching the same two chunks again changes nothing. The work per stitch is bounded by the words
// near the shared stretch.
// Thread rule: pure functions.
struct ChunkStitch {
    // Stitches `later` to `earlier`, the chunk of the same track heard before it; chunks of two
    // tracks, or that share no stretch, stay as they are.
    static void stitch(HeardChunk& earlier, HeardChunk& later);

    // The pieces of a text between white space, as [from, to) positions in it.
    static std::vector<std::pair<qsizetype, qsizetype>> pieces(const QString& text);
    // A piece in lower case without the punctuation at its edges; empty for punctuation alone.
    static QString wordKey(const QString& piece);
    // A piece as it is spoken: its word key without the punctuation inside it (hyphens,
    // apostrophes; a number's separators stay), "ß" as "ss", a few common other writings as one
    // ("ok" as "okay"), and the number words from zero to twenty and the tens, German and English,
    // as digits. Two pieces with the same spoken key are the same word written two ways.
    static QString spokenKey(const QString& piece);
    // The marker of a line that is only a sound the engine names ("[Musik]", "(Applaus)",
    // "*Lachen*", "♪"), in lower case without its brackets; empty for a line of words.
    static QString soundMarker(const QString& text);

    // Seconds before and after the shared stretch in which a word may still be one both heard: the
    // words' times are estimates (spread by characters, where the engine gave none).
    static constexpr double reachSeconds = 1.0;
    // The fastest and the usual pace of speech, in seconds per character of a line: a word spread
    // over a line by its characters was said no earlier than the characters before it take after
    // the line's start, and no later than those after it allow before its end; at the usual pace
    // most likely in the middle of that room.
    static constexpr double fastestCharacterSeconds = 0.04;
    static constexpr double usualCharacterSeconds = 0.07;
    // A pair of equal words is worth 1, less its share of these seconds by which the times the two
    // chunks could have heard it lie apart (words further apart are no pair)...
    static constexpr double sameWordSeconds = 2.0;
    // ...less how far apart they were most likely heard, against these seconds and the room both
    // had...
    static constexpr double closenessSeconds = 0.5;
    // ...and at least this much where they could have been heard within a second, the most that a
    // word that is all the two have in common may lie apart: "die" ending one sentence before the
    // shared stretch and opening another after it is no word heard twice.
    static constexpr double leastWorth = 0.05;
    static constexpr double loneWordSeconds = 1.0;
    // How near its chunk's edge a word must end (or start) to be one the edge cut.
    static constexpr double edgeSeconds = 0.5;
    // How far apart the times two words can have been said may lie for them to be one moment
    // heard two ways.
    static constexpr double sameMomentSeconds = 0.3;
};

} // namespace parlora
