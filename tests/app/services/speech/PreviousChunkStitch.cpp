// The stitch as it was before it aligned the shared words as sequences: one list slid over the
// other, the offset with the most equal words won. Kept for the simulation to measure the present
// stitch against, on the same decodings.
#include "tests/app/services/speech/PreviousChunkStitch.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace parlora::previous {

namespace {

constexpr double reachSeconds = 1.0;
constexpr double sameWordSeconds = 2.0;
constexpr double loneWordSeconds = 1.0;


// A word of a chunk: where it stands (its line, its piece of that line's text) and when it was said.
struct Word {
    std::size_t line = 0;
    std::size_t piece = 0;
    QString key;
    double start = 0;
    double end = 0;
    double middle() const { return (start + end) / 2; }
};

// The text of each line and its pieces, kept while the chunk is cut.
struct Text {
    QString text;
    std::vector<std::pair<qsizetype, qsizetype>> pieces;
};

// The words of the lines for which `near` holds, in the order of the lines: only those can have
// been heard by the other chunk too, and a long run of stored lines is not read whole.
template <typename Near>
std::vector<Word> wordsOf(const HeardChunk& chunk, std::vector<Text>& texts, Near near) {
    texts.assign(chunk.lines.size(), {});
    std::vector<Word> words;
    for (std::size_t l = 0; l < chunk.lines.size(); ++l) {
        const HeardLine& line = chunk.lines[l];
        if (!near(line.segment)) continue;
        Text& text = texts[l];
        text.text = QString::fromStdString(line.segment.text);
        text.pieces = ChunkStitch::pieces(text.text);
        const bool timed = line.words.size() == text.pieces.size();
        const double start = line.segment.startTime, length = std::max(0.0, line.segment.endTime - start);
        const double characters = double(std::max<qsizetype>(1, text.text.size()));
        for (std::size_t p = 0; p < text.pieces.size(); ++p) {
            const auto [from, to] = text.pieces[p];
            Word word{l, p, ChunkStitch::wordKey(text.text.mid(from, to - from)), 0, 0};
            if (timed) {
                word.start = line.words[p].start;
                word.end = line.words[p].end;
            } else {
                word.start = start + length * double(from) / characters;
                word.end = start + length * double(to) / characters;
            }
            words.push_back(std::move(word));
        }
    }
    return words;
}

// Where two chunks' words are cut: `earlier` gives up its words from `earlierCut` to
// `earlierKeptAgain` (those the other one keeps), `later` its words from `laterDropFrom` to
// `laterCut`; `at` is the moment of the cut.
struct Cut {
    std::size_t earlierCut = 0;
    std::size_t earlierKeptAgain = 0;
    std::size_t laterDropFrom = 0;
    std::size_t laterCut = 0;
    double at = 0;
};

// A cut between word i-1 and word i of a chunk lies on a line's edge (or at the end of its words).
bool onLineEdge(const std::vector<Word>& words, std::size_t i) {
    return i == 0 || i == words.size() || words[i - 1].line != words[i].line;
}

// The moment between word i-1 and word i by that chunk's times; none when it has neither.
std::optional<double> gapAt(const std::vector<Word>& words, std::size_t i) {
    if (words.empty()) return std::nullopt;
    if (i == 0) return words.front().start;
    if (i >= words.size()) return words.back().end;
    return (words[i - 1].end + words[i].start) / 2;
}

std::optional<Cut> alignedCut(const std::vector<Word>& early, std::size_t earlyFirst, const std::vector<Word>& late,
                              std::size_t lateEnd) {
    // Offsets d = i - j of an earlier word i against a later word j, shifted to be positive.
    const std::size_t shift = lateEnd;
    const std::size_t offsets = early.size() + lateEnd;
    std::vector<int> equal(offsets, 0);
    std::vector<double> apart(offsets, 0);
    for (std::size_t i = earlyFirst; i < early.size(); ++i) {
        if (early[i].key.isEmpty()) continue;
        for (std::size_t j = 0; j < lateEnd; ++j) {
            if (late[j].key != early[i].key) continue;
            const double distance = std::abs(early[i].middle() - late[j].middle());
            if (distance > sameWordSeconds) continue;
            const std::size_t d = i + shift - j;
            ++equal[d];
            apart[d] += distance;
        }
    }
    // The most equal words; of equals, the offset whose words were heard closest in time.
    std::optional<std::size_t> best;
    for (std::size_t d = 0; d < offsets; ++d) {
        if (equal[d] == 0 || (equal[d] == 1 && apart[d] > loneWordSeconds)) continue;
        if (!best || equal[d] > equal[*best]
            || (equal[d] == equal[*best] && apart[d] / equal[d] < apart[*best] / equal[*best]))
            best = d;
    }
    if (!best) return std::nullopt;
    const std::size_t d = *best;
    // The matched run, in earlier words: from its first equal pair to its last.
    std::optional<std::size_t> first, last;
    for (std::size_t i = std::max(earlyFirst, d >= shift ? d - shift : 0); i < early.size(); ++i) {
        if (i + shift < d) continue;
        const std::size_t j = i + shift - d;
        if (j >= lateEnd) break;
        if (early[i].key.isEmpty() || early[i].key != late[j].key) continue;
        if (std::abs(early[i].middle() - late[j].middle()) > sameWordSeconds) continue;
        if (!first) first = i;
        last = i;
    }
    // Any cut within the run keeps each of its words once; one on a line's edge leaves that line as
    // the engine made it. Of equals the one nearest the run's middle, then the one keeping more of
    // the earlier chunk.
    const double middle = double(*first + *last + 1) / 2;
    std::optional<std::size_t> chosen;
    int chosenEdges = -1;
    for (std::size_t i = *first; i <= *last + 1; ++i) {
        const std::size_t j = i + shift - d;
        const int edges = int(onLineEdge(early, i)) + int(onLineEdge(late, j));
        const bool better = edges > chosenEdges
                            || (edges == chosenEdges && std::abs(double(i) - middle) <= std::abs(double(*chosen) - middle));
        if (better) {
            chosen = i;
            chosenEdges = edges;
        }
    }
    // Each gives up only the words the other has at their places and keeps: beyond the other's
    // words ("Genau." after a line the later chunk repeats) nothing is cut.
    const std::ptrdiff_t offset = std::ptrdiff_t(d) - std::ptrdiff_t(shift); // earlier index - later index
    Cut cut;
    cut.earlierCut = *chosen;
    cut.laterCut = std::size_t(std::ptrdiff_t(*chosen) - offset);
    cut.earlierKeptAgain = std::size_t(std::clamp<std::ptrdiff_t>(std::ptrdiff_t(late.size()) + offset,
                                                                  std::ptrdiff_t(cut.earlierCut), std::ptrdiff_t(early.size())));
    cut.laterDropFrom = std::min(cut.laterCut, std::size_t(std::max<std::ptrdiff_t>(0, -offset)));
    const std::optional<double> earlyGap = gapAt(early, cut.earlierCut), lateGap = gapAt(late, cut.laterCut);
    cut.at = earlyGap && lateGap ? (*earlyGap + *lateGap) / 2 : earlyGap ? *earlyGap : lateGap.value_or(0);
    return cut;
}

// No word aligns: the cut falls in the middle of the shared stretch, and a chunk gives up its words
// beyond it only where the other one heard words of its own there.
Cut timedCut(const std::vector<Word>& early, const std::vector<Word>& late, double from, double to) {
    const double middle = (from + to) / 2;
    Cut cut{early.size(), early.size(), 0, 0, middle};
    const auto firstFrom = [&](const std::vector<Word>& words) {
        std::size_t i = 0;
        while (i < words.size() && words[i].middle() < middle) ++i;
        return i;
    };
    const bool earlyHeardFirstHalf = std::any_of(early.begin(), early.end(), [&](const Word& w) {
        return w.middle() < middle && w.end > from - reachSeconds;
    });
    const bool lateHeardSecondHalf = std::any_of(late.begin(), late.end(), [&](const Word& w) {
        return w.middle() >= middle && w.start < to + reachSeconds;
    });
    if (lateHeardSecondHalf) cut.earlierCut = firstFrom(early);
    cut.earlierKeptAgain = early.size();
    if (earlyHeardFirstHalf) cut.laterCut = firstFrom(late);
    return cut;
}

// Takes the words [from, to) out of the chunk's lines. A line loses them only at its start or its
// end, which then moves to the cut; a line left without words goes. Words inside a line, with kept
// words on both sides, stay: better a word twice than one lost.
void cutLines(HeardChunk& chunk, const std::vector<Text>& texts, const std::vector<Word>& words, std::size_t from,
              std::size_t to, double at) {
    if (from >= to) return;
    struct Range {
        std::size_t from = 0, to = 0;
        bool any = false;
    };
    std::vector<Range> dropped(chunk.lines.size());
    for (std::size_t w = from; w < std::min(to, words.size()); ++w) {
        Range& r = dropped[words[w].line];
        if (!r.any) r = {words[w].piece, words[w].piece + 1, true};
        r.from = std::min(r.from, words[w].piece);
        r.to = std::max(r.to, words[w].piece + 1);
    }
    std::vector<HeardLine> kept;
    kept.reserve(chunk.lines.size());
    for (std::size_t l = 0; l < chunk.lines.size(); ++l) {
        HeardLine& line = chunk.lines[l];
        const Range& r = dropped[l];
        const std::size_t count = texts[l].pieces.size();
        if (!r.any || (r.from > 0 && r.to < count)) {
            kept.push_back(std::move(line));
            continue;
        }
        const std::size_t keepFrom = r.from == 0 ? r.to : 0, keepTo = r.from == 0 ? count : r.from;
        const bool anyWord = std::any_of(words.begin(), words.end(), [&](const Word& w) {
            return w.line == l && w.piece >= keepFrom && w.piece < keepTo && !w.key.isEmpty();
        });
        if (!anyWord) continue;
        const Text& text = texts[l];
        const qsizetype begin = text.pieces[keepFrom].first, end = text.pieces[keepTo - 1].second;
        TranscriptSegment& s = line.segment;
        s.text = text.text.mid(begin, end - begin).toStdString();
        if (r.from == 0) s.startTime = std::clamp(at, s.startTime, s.endTime);
        else s.endTime = std::clamp(at, s.startTime, s.endTime);
        if (line.words.size() == count)
            line.words = std::vector<TimedWord>(line.words.begin() + std::ptrdiff_t(keepFrom),
                                                line.words.begin() + std::ptrdiff_t(keepTo));
        kept.push_back(std::move(line));
    }
    chunk.lines = std::move(kept);
}

} // namespace

void stitch(HeardChunk& earlier, HeardChunk& later) {
    if (earlier.source != later.source) return;
    const double from = std::max(earlier.start, later.start), to = std::min(earlier.end, later.end);
    if (!(to > from)) return;
    std::vector<Text> earlyTexts, lateTexts;
    const std::vector<Word> early =
        wordsOf(earlier, earlyTexts, [&](const TranscriptSegment& s) { return s.endTime > from - reachSeconds; });
    const std::vector<Word> late =
        wordsOf(later, lateTexts, [&](const TranscriptSegment& s) { return s.startTime < to + reachSeconds; });

    // Only the words near the shared stretch can have been heard by both.
    std::size_t earlyFirst = 0;
    while (earlyFirst < early.size() && early[earlyFirst].end <= from - reachSeconds) ++earlyFirst;
    std::size_t lateEnd = 0;
    for (std::size_t j = 0; j < late.size(); ++j)
        if (late[j].start < to + reachSeconds) lateEnd = j + 1;

    const std::optional<Cut> aligned = alignedCut(early, earlyFirst, late, lateEnd);
    const Cut cut = aligned ? *aligned : timedCut(early, late, from, to);
    const double at = std::clamp(cut.at, from, to);
    cutLines(earlier, earlyTexts, early, cut.earlierCut, cut.earlierKeptAgain, at);
    cutLines(later, lateTexts, late, cut.laterDropFrom, cut.laterCut, at);
    // What each kept was heard by it alone from now on.
    earlier.end = at;
    later.start = at;
}

} // namespace parlora::previous
