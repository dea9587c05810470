// The stitch as it was before it weighed two hearings of one moment: the shared words aligned as
// sequences with gaps, and a chunk giving up only words the other keeps in some writing (or the whole
// of a word its edge cut in part), so that a word two chunks heard differently was kept by both. Kept
// for the simulation to measure the present stitch against, on the same decodings.
#include "tests/app/services/speech/AlignedChunkStitch.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace parlora::aligned {

namespace {

constexpr double reachSeconds = 1.0;
constexpr double fastestCharacterSeconds = 0.04;
constexpr double usualCharacterSeconds = 0.07;
constexpr double sameWordSeconds = 2.0;
constexpr double closenessSeconds = 0.5;
constexpr double leastWorth = 0.05;
constexpr double loneWordSeconds = 1.0;
constexpr double edgeSeconds = 0.5;

// A word of a chunk: where it stands (its line, its piece of that line's text) and when it was said.
struct Word {
    std::size_t line = 0;
    std::size_t piece = 0;
    QString key;     // as spoken: two writings of one word share it
    QString written; // as written, for a word an edge cut in part ("zwe" of "zwei", not of "2")
    double start = 0;
    double end = 0;
    // The earliest and the latest its middle can have been said: a line's times may hold silence
    // (an engine times a line from its chunk's start or to its end), so a word spread over the
    // line by its characters was said anywhere its neighbours leave room for at the fastest pace.
    double earliest = 0;
    double latest = 0;
    // Where it was most likely said, and by how much that may be off: the middle of the room its
    // neighbours leave it at a usual pace, and half that room.
    double likely = 0;
    double leeway = 0;
    double middle() const { return (start + end) / 2; }
};

// A line that is only a sound marker: it holds no words, only a stretch.
struct Marker {
    std::size_t line = 0;
    QString key;
};

// The text of each line and its pieces, kept while the chunk is cut.
struct Text {
    QString text;
    std::vector<std::pair<qsizetype, qsizetype>> pieces;
};

struct Heard {
    std::vector<Word> words;
    std::vector<Marker> markers;
};

QString spokenOf(const QString& word);

// The words of the lines for which `near` holds, in the order of the lines: only those can have
// been heard by the other chunk too, and a long run of stored lines is not read whole.
template <typename Near>
Heard heardOf(const HeardChunk& chunk, std::vector<Text>& texts, Near near) {
    texts.assign(chunk.lines.size(), {});
    Heard heard;
    for (std::size_t l = 0; l < chunk.lines.size(); ++l) {
        const HeardLine& line = chunk.lines[l];
        if (!near(line.segment)) continue;
        Text& text = texts[l];
        text.text = QString::fromStdString(line.segment.text);
        text.pieces = ChunkStitch::pieces(text.text);
        if (QString marker = ChunkStitch::soundMarker(text.text); !marker.isEmpty()) {
            heard.markers.push_back({l, std::move(marker)});
            continue;
        }
        const bool timed = line.words.size() == text.pieces.size();
        const double start = line.segment.startTime, length = std::max(0.0, line.segment.endTime - start);
        const double characters = double(std::max<qsizetype>(1, text.text.size()));
        for (std::size_t p = 0; p < text.pieces.size(); ++p) {
            const auto [from, to] = text.pieces[p];
            const QString piece = text.text.mid(from, to - from);
            QString written = ChunkStitch::wordKey(piece);
            Word word{l, p, spokenOf(written), std::move(written), 0, 0};
            if (timed) {
                word.start = line.words[p].start;
                word.end = line.words[p].end;
                word.earliest = word.latest = word.likely = word.middle();
            } else {
                word.start = start + length * double(from) / characters;
                word.end = start + length * double(to) / characters;
                const double before = double(from) + double(to - from) / 2, after = characters - before;
                const double end = line.segment.endTime;
                word.earliest = start + before * fastestCharacterSeconds;
                word.latest = end - after * fastestCharacterSeconds;
                if (word.earliest > word.latest) word.earliest = word.latest = word.middle();
                const double first = start + before * usualCharacterSeconds;
                const double last = end - after * usualCharacterSeconds;
                word.likely = first < last ? (first + last) / 2 : word.middle();
                word.leeway = first < last ? (last - first) / 2 : 0;
            }
            heard.words.push_back(std::move(word));
        }
    }
    return heard;
}

// A small table of pairs sorted by their first: a binary search is cheaper than hashing each word.
using Writings = std::vector<std::pair<QString, QString>>;

// Other writings of a spoken word, each with the one it is keyed by.
const Writings& otherWritings() {
    static const Writings writings = [] {
        Writings table;
        const auto same = [&](const QString& as, std::initializer_list<const char*> others) {
            for (const char* other : others) table.emplace_back(QString::fromUtf8(other), as);
        };
        same(QStringLiteral("okay"), {"ok", "okey", "okai"});
        same(QStringLiteral("äh"), {"ähm", "öh", "öhm", "ehm"});
        same(QStringLiteral("hm"), {"hmm", "hmmm"});
        same(QStringLiteral("nochmal"), {"nochmals"});
        same(QStringLiteral("gerne"), {"gern"});
        same(QStringLiteral("bzw"), {"beziehungsweise"});
        same(QStringLiteral("circa"), {"ca", "zirka"});
        same(QStringLiteral("prozent"), {"percent"});
        // Number words as digits, zero to twenty and the tens; "ein"/"eine" are articles too.
        const char* const german[] = {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht",
                                      "neun",
                                      "zehn", "elf", "zwölf", "dreizehn", "vierzehn", "fünfzehn", "sechzehn",
                                      "siebzehn", "achtzehn", "neunzehn", "zwanzig"};
        const char* const english[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                                       "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                                       "seventeen", "eighteen", "nineteen", "twenty"};
        for (int i = 0; i <= 20; ++i) same(QString::number(i), {german[i], english[i]});
        same(QStringLiteral("2"), {"zwo"});
        const char* const germanTens[] = {"dreissig", "vierzig", "fünfzig", "sechzig",
                                          "siebzig", "achtzig", "neunzig", "hundert"};
        const char* const englishTens[] = {"thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety",
                                           "hundred"};
        for (int i = 0; i < 8; ++i) same(QString::number(30 + 10 * i), {germanTens[i], englishTens[i]});
        std::sort(table.begin(), table.end());
        return table;
    }();
    return writings;
}

// The other writings of each spoken key.
const Writings& writingsOf() {
    static const Writings of = [] {
        Writings inverse;
        for (const auto& [other, as] : otherWritings()) inverse.emplace_back(as, other);
        std::sort(inverse.begin(), inverse.end());
        return inverse;
    }();
    return of;
}

// The pairs of a table whose first is `key`.
std::pair<Writings::const_iterator, Writings::const_iterator> entriesOf(const Writings& table, const QString& key) {
    return std::equal_range(table.begin(), table.end(), std::pair<QString, QString>{key, {}},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
}

// The spoken key of a word key (as ChunkStitch::spokenKey).
QString spokenOf(const QString& word) {
    const auto folds = [](QChar c) { return c.isPunct() || c == QChar(0x00DF); };
    QString key = word;
    if (std::any_of(word.begin(), word.end(), folds)) {
        key.clear();
        key.reserve(word.size() + 1);
        for (qsizetype i = 0; i < word.size(); ++i) {
            const QChar c = word.at(i);
            // "3,5" and "1.000" keep their separators; "E-Mail", "geht's" and "o.k." lose theirs.
            if (c.isPunct() && !(i > 0 && i + 1 < word.size() && word.at(i - 1).isDigit() && word.at(i + 1).isDigit()))
                continue;
            if (c == QChar(0x00DF)) key += QStringLiteral("ss");
            else key += c;
        }
    }
    const auto [first, last] = entriesOf(otherWritings(), key);
    return first == last ? key : first->second;
}

// How far apart the times two chunks could have heard two words lie at the least.
double apart(const Word& a, const Word& b) {
    return std::max(0.0, std::max(a.earliest, b.earliest) - std::min(a.latest, b.latest));
}

// What a pair of equal words is worth: 1, less the share of `sameWordSeconds` by which they
// cannot have been heard together, less how far apart they were most likely heard against how
// sure those times are. So "Ja" said at 2.5, 4.0 and 5.0 s, both hearing the one at 4.0, pairs that
// one (worth 1) rather than the two a second off, while a line timed to its chunk's end still
// pairs its words. Words that could have been heard within `loneWordSeconds` of each other are a
// pair, worth little; words further apart, none (0).
double worth(const Word& a, const Word& b) {
    const double gap = apart(a, b);
    if (gap >= sameWordSeconds) return 0;
    const double close = 1.0 - gap / sameWordSeconds
                         - std::abs(a.likely - b.likely) / (closenessSeconds + a.leeway + b.leeway);
    if (close > 0) return close;
    return gap <= loneWordSeconds ? leastWorth : 0;
}

// What a pair of two words is worth: 0 for two different words.
double pairWorth(const Word& a, const Word& b) { return !a.key.isEmpty() && a.key == b.key ? worth(a, b) : 0; }

// An aligned pair: the index of the word in each chunk.
struct Pair {
    std::size_t early = 0;
    std::size_t late = 0;
};

// The pairs of equal words in order, with gaps, of the alignment worth most (the words of
// `early` from `earlyFirst` on, those of `late` before `lateEnd`).
std::vector<Pair> align(const std::vector<Word>& early, std::size_t earlyFirst, const std::vector<Word>& late,
                        std::size_t lateEnd) {
    const std::size_t n = early.size() - std::min(earlyFirst, early.size()), m = lateEnd;
    if (n == 0 || m == 0) return {};
    std::vector<double> best((n + 1) * (m + 1), 0.0);
    const auto at = [&](std::size_t i, std::size_t j) -> double& { return best[i * (m + 1) + j]; };
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const Word &e = early[earlyFirst + i - 1], &l = late[j - 1];
            double value = std::max(at(i - 1, j), at(i, j - 1));
            if (const double w = pairWorth(e, l); w > 0) value = std::max(value, at(i - 1, j - 1) + w);
            at(i, j) = value;
        }
    std::vector<Pair> pairs;
    for (std::size_t i = n, j = m; i > 0 && j > 0;) {
        const Word &e = early[earlyFirst + i - 1], &l = late[j - 1];
        if (const double w = pairWorth(e, l); w > 0 && at(i, j) == at(i - 1, j - 1) + w) {
            pairs.push_back({earlyFirst + i - 1, j - 1});
            --i, --j;
        } else if (at(i, j) == at(i - 1, j)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(pairs.begin(), pairs.end());
    if (pairs.size() == 1 && apart(early[pairs[0].early], late[pairs[0].late]) > loneWordSeconds)
        return {};
    return pairs;
}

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

// Where two chunks' words are cut: `earlier` gives up its words from `earlierFrom` on, `later` its
// words before `laterTo`; `at` is the moment of the cut.
struct Cut {
    std::size_t earlierFrom = 0;
    std::size_t laterTo = 0;
    double at = 0;
};

// The word a chunk's edge cut, written in part (the earlier chunk's last word, "Bud"; the later
// chunk's first, "dget"), and the other chunk's word that holds it whole ("Budget").
struct EdgePart {
    std::optional<std::size_t> earlyPart; // the earlier chunk's last word, when its whole is late[*earlyWhole]
    std::optional<std::size_t> earlyWhole;
    std::optional<std::size_t> latePart; // the later chunk's first word, when its whole is early[*lateWhole]
    std::optional<std::size_t> lateWhole;
};

// The whole lies in the other chunk where the alignment leaves the part: past the last pair for the
// earlier chunk's last word, before the first pair for the later chunk's first.
EdgePart edgeParts(const HeardChunk& earlier, const std::vector<Word>& early, std::size_t earlyFirst,
                   const HeardChunk& later, const std::vector<Word>& late, std::size_t lateEnd,
                   const std::vector<Pair>& pairs) {
    EdgePart found;
    const auto holds = [](const QString& whole, const QString& part, bool partIsStart) {
        return whole.size() > part.size() && (partIsStart ? whole.startsWith(part) : whole.endsWith(part));
    };
    const auto closest = [&](const Word& part, const std::vector<Word>& words, std::size_t from, std::size_t to,
                             bool partIsStart) -> std::optional<std::size_t> {
        std::optional<std::size_t> best;
        double bestWorth = 0;
        for (std::size_t i = from; i < to; ++i) {
            const double w = worth(part, words[i]);
            if (w <= 0) continue;
            // "zwe" of a "zwei" the other wrote "2", "ay" of an "Okay" it wrote "OK".
            bool held = holds(words[i].written, part.written, partIsStart)
                        || holds(words[i].key, part.written, partIsStart);
            const auto [first, last] = entriesOf(writingsOf(), words[i].key);
            for (auto other = first; !held && other != last; ++other) held = holds(other->second, part.written, partIsStart);
            if (held && w > bestWorth) {
                best = i;
                bestWorth = w;
            }
        }
        return best;
    };
    // The edge words, punctuation standing alone aside.
    std::optional<std::size_t> last, first;
    for (std::size_t i = early.size(); i-- > earlyFirst && !last;)
        if (!early[i].written.isEmpty()) last = i;
    for (std::size_t j = 0; j < lateEnd && !first; ++j)
        if (!late[j].written.isEmpty()) first = j;
    if (last && early[*last].end >= earlier.end - edgeSeconds) {
        found.earlyWhole = closest(early[*last], late, pairs.empty() ? 0 : pairs.back().late + 1, lateEnd, true);
        if (found.earlyWhole) found.earlyPart = last;
    }
    if (first && late[*first].start <= later.start + edgeSeconds) {
        const std::size_t beforePairs = pairs.empty() ? early.size() : pairs.front().early;
        found.lateWhole = closest(late[*first], early, earlyFirst, beforePairs, false);
        if (found.lateWhole) found.latePart = first;
    }
    return found;
}

// The cut between the aligned pairs that stores the fewest words twice, where each chunk gives up
// only words whose other writing the other chunk keeps.
Cut bestCut(const std::vector<Word>& early, std::size_t earlyFirst, const std::vector<Word>& late,
            const std::vector<Pair>& pairs, const EdgePart& edge, double middle) {
    const std::size_t n = early.size(), m = late.size(), count = pairs.size();
    constexpr std::size_t none = std::size_t(-1);
    std::vector<std::size_t> pairOfEarly(n, none), pairOfLate(m, none);
    for (std::size_t k = 0; k < count; ++k) {
        pairOfEarly[pairs[k].early] = k;
        pairOfLate[pairs[k].late] = k;
    }
    struct Choice {
        Cut cut;
        std::size_t twice = 0;
        int edges = 0;
        double fromMiddle = 0;
    };
    std::optional<Choice> chosen;
    // Cut c: the earlier chunk keeps the pairs before c, the later one the pairs from c on.
    for (std::size_t c = 0; c <= count; ++c) {
        const std::size_t earlyOpen = c == 0 ? earlyFirst : pairs[c - 1].early + 1;
        const std::size_t lateOpen = c < count ? pairs[c].late : m;
        // Which of its words the earlier chunk keeps whatever it is cut: those before its open
        // stretch, and those beyond it that the later chunk does not have (its cut part aside).
        const auto earlyKept = [&](std::size_t i) {
            return i < earlyOpen || (pairOfEarly[i] == none && !(edge.earlyPart && *edge.earlyPart == i));
        };
        // The later chunk gives up words from its start on, as long as the earlier keeps each;
        // punctuation standing alone goes with the words around it.
        std::size_t y = 0;
        for (std::size_t j = 0; j < lateOpen; ++j) {
            if (late[j].key.isEmpty()) continue;
            const bool pairKept = pairOfLate[j] != none && pairOfLate[j] < c;
            const bool partKept = edge.latePart && *edge.latePart == j && earlyKept(*edge.lateWhole);
            if (!pairKept && !partKept) break;
            y = j + 1;
        }
        // The earlier chunk gives up words from its end back, as long as the later keeps each.
        std::size_t x = n;
        for (std::size_t i = n; i-- > earlyOpen;) {
            if (early[i].key.isEmpty()) continue;
            const bool pairKept = pairOfEarly[i] != none && pairOfEarly[i] >= c;
            const bool partKept = edge.earlyPart && *edge.earlyPart == i && *edge.earlyWhole >= y;
            if (!pairKept && !partKept) break;
            x = i;
        }
        Choice choice{{x, y, 0}, 0, int(onLineEdge(early, x)) + int(onLineEdge(late, y)),
                      std::abs(double(c) - double(count) / 2)};
        for (const Pair& p : pairs) choice.twice += p.early < x && p.late >= y ? 1 : 0;
        if (edge.earlyPart && *edge.earlyPart < x && *edge.earlyWhole >= y) ++choice.twice;
        if (edge.latePart && *edge.latePart >= y && *edge.lateWhole < x) ++choice.twice;
        const bool better = !chosen || choice.twice < chosen->twice
                            || (choice.twice == chosen->twice
                                && (choice.edges > chosen->edges
                                    || (choice.edges == chosen->edges && choice.fromMiddle <= chosen->fromMiddle)));
        if (better) chosen = choice;
    }
    Cut cut = chosen->cut;
    const std::optional<double> earlyGap = gapAt(early, cut.earlierFrom), lateGap = gapAt(late, cut.laterTo);
    cut.at = earlyGap && lateGap ? (*earlyGap + *lateGap) / 2 : earlyGap ? *earlyGap : lateGap.value_or(middle);
    return cut;
}

// Takes the words [from, to) out of the chunk's lines, and the lines marked `gone`. A line loses
// words only at its start or its end, which then moves to the cut; a line left without words goes.
// Words inside a line, with kept words on both sides, stay: better a word twice than one lost.
void cutLines(HeardChunk& chunk, const std::vector<Text>& texts, const std::vector<Word>& words, std::size_t from,
              std::size_t to, double at, const std::vector<bool>& gone) {
    if (from >= to && std::find(gone.begin(), gone.end(), true) == gone.end()) return;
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
        if (gone[l]) continue;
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

// A sound marker both chunks heard over a common stretch is kept by each on its side of the cut
// only; a marker line left with no time goes.
void splitMarkers(HeardChunk& earlier, const std::vector<Marker>& earlyMarkers, std::vector<bool>& earlyGone,
                  HeardChunk& later, const std::vector<Marker>& lateMarkers, std::vector<bool>& lateGone, double at) {
    for (const Marker& e : earlyMarkers)
        for (const Marker& l : lateMarkers) {
            TranscriptSegment &before = earlier.lines[e.line].segment, &after = later.lines[l.line].segment;
            if (e.key != l.key || earlyGone[e.line] || lateGone[l.line]) continue;
            if (!(after.startTime < before.endTime)) continue;
            before.endTime = std::min(before.endTime, at);
            after.startTime = std::max(after.startTime, at);
            earlyGone[e.line] = !(before.endTime > before.startTime);
            lateGone[l.line] = !(after.endTime > after.startTime);
        }
}

} // namespace

void stitch(HeardChunk& earlier, HeardChunk& later) {
    if (earlier.source != later.source) return;
    const double from = std::max(earlier.start, later.start), to = std::min(earlier.end, later.end);
    if (!(to > from)) return;
    std::vector<Text> earlyTexts, lateTexts;
    const Heard early =
        heardOf(earlier, earlyTexts, [&](const TranscriptSegment& s) { return s.endTime > from - reachSeconds; });
    const Heard late =
        heardOf(later, lateTexts, [&](const TranscriptSegment& s) { return s.startTime < to + reachSeconds; });

    // Only the words near the shared stretch can have been heard by both.
    std::size_t earlyFirst = 0;
    while (earlyFirst < early.words.size() && early.words[earlyFirst].latest <= from - reachSeconds) ++earlyFirst;
    std::size_t lateEnd = 0;
    for (std::size_t j = 0; j < late.words.size(); ++j)
        if (late.words[j].earliest < to + reachSeconds) lateEnd = j + 1;

    const std::vector<Pair> pairs = align(early.words, earlyFirst, late.words, lateEnd);
    const EdgePart edge = edgeParts(earlier, early.words, earlyFirst, later, late.words, lateEnd, pairs);
    Cut cut = bestCut(early.words, earlyFirst, late.words, pairs, edge, (from + to) / 2);
    // Lines of punctuation alone at the chunks' edges are what is left of a word the edge cut:
    // where the other heard words in the shared stretch, they go.
    const auto heardWords = [&](const std::vector<Word>& words) {
        return std::any_of(words.begin(), words.end(),
                           [&](const Word& w) { return !w.key.isEmpty() && w.end > from && w.start < to; });
    };
    {
        const std::vector<Word>&e = early.words, &l = late.words;
        if (cut.earlierFrom == e.size() && (!pairs.empty() || heardWords(l))) {
            std::size_t x = e.size();
            while (x > earlyFirst && e[x - 1].key.isEmpty() && e[x - 1].end >= earlier.end - edgeSeconds) --x;
            if (x < e.size() && (x == 0 || e[x - 1].line != e[x].line)) cut.earlierFrom = x;
        }
        if (cut.laterTo == 0 && (!pairs.empty() || heardWords(e))) {
            std::size_t y = 0;
            while (y < l.size() && l[y].key.isEmpty() && l[y].start <= later.start + edgeSeconds) ++y;
            if (y > 0 && (y == l.size() || l[y - 1].line != l[y].line)) cut.laterTo = y;
        }
    }
    const double at = std::clamp(cut.at, from, to);
    std::vector<bool> earlyGone(earlier.lines.size(), false), lateGone(later.lines.size(), false);
    splitMarkers(earlier, early.markers, earlyGone, later, late.markers, lateGone, at);
    cutLines(earlier, earlyTexts, early.words, cut.earlierFrom, early.words.size(), at, earlyGone);
    cutLines(later, lateTexts, late.words, 0, cut.laterTo, at, lateGone);
    // What each kept was heard by it alone from now on.
    earlier.end = at;
    later.start = at;
}

} // namespace parlora::aligned
