#include "app/services/speech/ChunkStitch.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/services/speech/TranscriptCleaning.h"

namespace parlora {

namespace {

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
    bool closed = false; // it ends with punctuation that closes a word: the engine heard its end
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
bool closedPiece(const QString& piece);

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
            word.closed = closedPiece(piece);
            if (timed) {
                word.start = line.words[p].start;
                word.end = line.words[p].end;
                word.earliest = word.latest = word.likely = word.middle();
            } else {
                word.start = start + length * double(from) / characters;
                word.end = start + length * double(to) / characters;
                const double before = double(from) + double(to - from) / 2, after = characters - before;
                const double end = line.segment.endTime;
                word.earliest = start + before * ChunkStitch::fastestCharacterSeconds;
                word.latest = end - after * ChunkStitch::fastestCharacterSeconds;
                if (word.earliest > word.latest) word.earliest = word.latest = word.middle();
                const double first = start + before * ChunkStitch::usualCharacterSeconds;
                const double last = end - after * ChunkStitch::usualCharacterSeconds;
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

// The spoken key of a word key (see ChunkStitch::spokenKey).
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
    if (gap >= ChunkStitch::sameWordSeconds) return 0;
    const double close = 1.0 - gap / ChunkStitch::sameWordSeconds
                         - std::abs(a.likely - b.likely) / (ChunkStitch::closenessSeconds + a.leeway + b.leeway);
    if (close > 0) return close;
    return gap <= ChunkStitch::loneWordSeconds ? ChunkStitch::leastWorth : 0;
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
    if (pairs.size() == 1 && apart(early[pairs[0].early], late[pairs[0].late]) > ChunkStitch::loneWordSeconds)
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

// Whether a piece ends with punctuation that closes a word ("Plan.", "ja,"), so that the engine
// heard the word's end; a dash or an ellipsis marks a word broken off ("Bud-", "Bud…").
bool closedPiece(const QString& piece) {
    if (piece.isEmpty() || !piece.back().isPunct()) return false;
    const QChar last = piece.back();
    return last.category() != QChar::Punctuation_Dash && last != QChar(0x2026) && !piece.endsWith(QStringLiteral(".."));
}

// The words each chunk's edge may have cut: the earlier chunk's last word (punctuation standing
// alone aside) where it ends near that chunk's end and its closing punctuation does not say it was
// heard whole, the later chunk's first where it starts near that chunk's start. A word paired
// with its equal is none: the other chunk heard it alike.
struct EdgeWords {
    std::optional<std::size_t> early;
    std::optional<std::size_t> late;
};

EdgeWords edgeWords(const HeardChunk& earlier, const std::vector<Word>& early, std::size_t earlyFirst,
                    const std::vector<bool>& earlyPaired, const HeardChunk& later, const std::vector<Word>& late,
                    std::size_t lateEnd, const std::vector<bool>& latePaired) {
    EdgeWords edge;
    std::optional<std::size_t> last, first;
    for (std::size_t i = early.size(); i-- > earlyFirst && !last;)
        if (!early[i].written.isEmpty()) last = i;
    for (std::size_t j = 0; j < lateEnd && !first; ++j)
        if (!late[j].written.isEmpty()) first = j;
    if (last && !earlyPaired[*last] && !early[*last].closed && early[*last].end >= earlier.end - ChunkStitch::edgeSeconds)
        edge.early = last;
    if (first && !latePaired[*first] && late[*first].start <= later.start + ChunkStitch::edgeSeconds) edge.late = first;
    return edge;
}

// Whether two words of the two chunks can be one moment heard twice: the times they can have been
// said meet (within `sameMomentSeconds`), and where each was most likely said lies within what the
// two are unsure of.
bool sameMoment(const Word& a, const Word& b) {
    return apart(a, b) <= ChunkStitch::sameMomentSeconds
           && std::abs(a.likely - b.likely) <= a.leeway + b.leeway + ChunkStitch::closenessSeconds;
}

// How close two words of the two chunks that can be one moment were most likely said: 1 at the same
// time, 0 as far apart as what the two are unsure of allows.
double closeness(const Word& a, const Word& b) {
    return 1.0 - std::abs(a.likely - b.likely) / (a.leeway + b.leeway + ChunkStitch::closenessSeconds);
}

// One moment as the two chunks heard it: a word of each (a pair of equal words, a word an edge cut
// in part and its whole, or two words heard for one), or a word that only one of them has.
struct Hearing {
    static constexpr std::size_t none = std::size_t(-1);
    std::size_t early = none; // the word of each chunk
    std::size_t late = none;
    bool pair = false; // equal words: either chunk may keep it
    // Else, where only one chunk keeps it, the one that should (0 the earlier, 1 the later): the one
    // that heard it farther from its own edge.
    int keeper = 0;
};

struct Hearings {
    std::vector<Hearing> all;
    // The hearing of each word; none for punctuation alone and for words too far from the shared stretch.
    std::vector<std::size_t> ofEarly;
    std::vector<std::size_t> ofLate;
};

// The words of two stretches, one of each chunk, heard for one another: matched in order, one to
// one, as many as can be one moment, each with the one it was most likely said closest to.
std::vector<Pair> matchInOrder(const std::vector<Word>& early, std::size_t earlyFrom, std::size_t earlyTo,
                               const std::vector<Word>& late, std::size_t lateFrom, std::size_t lateTo) {
    std::vector<std::size_t> e, l;
    for (std::size_t i = earlyFrom; i < earlyTo; ++i)
        if (!early[i].key.isEmpty()) e.push_back(i);
    for (std::size_t j = lateFrom; j < lateTo; ++j)
        if (!late[j].key.isEmpty()) l.push_back(j);
    const std::size_t n = e.size(), m = l.size();
    if (n == 0 || m == 0) return {};
    const auto score = [&](std::size_t i, std::size_t j) {
        const Word &a = early[e[i]], &b = late[l[j]];
        return sameMoment(a, b) ? 1.0 + std::max(0.0, closeness(a, b)) : 0.0;
    };
    std::vector<double> best((n + 1) * (m + 1), 0.0);
    const auto at = [&](std::size_t i, std::size_t j) -> double& { return best[i * (m + 1) + j]; };
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            double value = std::max(at(i - 1, j), at(i, j - 1));
            if (const double s = score(i - 1, j - 1); s > 0) value = std::max(value, at(i - 1, j - 1) + s);
            at(i, j) = value;
        }
    std::vector<Pair> matched;
    for (std::size_t i = n, j = m; i > 0 && j > 0;) {
        if (const double s = score(i - 1, j - 1); s > 0 && at(i, j) == at(i - 1, j - 1) + s) {
            matched.push_back({e[i - 1], l[j - 1]});
            --i, --j;
        } else if (at(i, j) == at(i - 1, j)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matched.begin(), matched.end());
    return matched;
}

// The hearings of the words near the shared stretch. Two words are one moment where they are an
// aligned pair; where a word an edge cut is written in part ("Bud", "dget") and the other chunk
// holds its whole ("Budget") in any writing; where the alignment leaves words of both between the
// same two of these at about the same time; and where it leaves a word an edge cut beyond the first
// or the last of them and the other chunk holds a word at that time. Where the two share no word,
// only the part and its whole: nothing shows then how their times line up. Every other word is one
// only its chunk heard.
Hearings hearingsOf(const HeardChunk& earlier, const std::vector<Word>& early, std::size_t earlyFirst,
                    const HeardChunk& later, const std::vector<Word>& late, std::size_t lateEnd,
                    const std::vector<Pair>& pairs, double middle) {
    const std::size_t n = early.size(), m = late.size(), count = pairs.size();
    std::vector<bool> earlyPaired(n, false), latePaired(m, false);
    for (const Pair& p : pairs) earlyPaired[p.early] = latePaired[p.late] = true;
    const EdgeWords edge = edgeWords(earlier, early, earlyFirst, earlyPaired, later, late, lateEnd, latePaired);

    const auto holds = [](const QString& whole, const QString& part, bool partIsStart) {
        return whole.size() > part.size() && (partIsStart ? whole.startsWith(part) : whole.endsWith(part));
    };
    // The other chunk's word that holds a part whole, of those heard closest to it.
    const auto wholeOf = [&](const Word& part, const std::vector<Word>& words, std::size_t from, std::size_t to,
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
    // The pairs and the parts with their wholes, in order: what the other words lie between.
    std::vector<Pair> anchors;
    std::optional<Pair> latePart, earlyPart;
    if (edge.late)
        if (const auto whole = wholeOf(late[*edge.late], early, earlyFirst, count == 0 ? n : pairs.front().early, false))
            latePart = Pair{*whole, *edge.late};
    if (edge.early)
        if (const auto whole = wholeOf(early[*edge.early], late, count == 0 ? 0 : pairs.back().late + 1, lateEnd, true))
            earlyPart = Pair{*edge.early, *whole};
    // Two parts whose wholes cross (only where no pair lies between them): the earlier chunk's part
    // stands.
    if (latePart && earlyPart && !(latePart->early < earlyPart->early && latePart->late < earlyPart->late))
        latePart.reset();
    if (latePart) anchors.push_back(*latePart);
    anchors.insert(anchors.end(), pairs.begin(), pairs.end());
    if (earlyPart) anchors.push_back(*earlyPart);

    // Between two of them, any words of both at about the same time. Beyond the first or the last,
    // only the word the edge cut: the other chunk's words there run on past the shared stretch, and
    // where a chunk missed a word its neighbour in the other would pass for another hearing of it.
    std::vector<Pair> heardTwoWays;
    for (std::size_t g = 0; count > 0 && g <= anchors.size(); ++g) {
        std::size_t earlyFrom = g == 0 ? earlyFirst : anchors[g - 1].early + 1;
        std::size_t earlyTo = g < anchors.size() ? anchors[g].early : n;
        std::size_t lateFrom = g == 0 ? 0 : anchors[g - 1].late + 1;
        std::size_t lateTo = g < anchors.size() ? anchors[g].late : lateEnd;
        if (g == anchors.size()) {
            if (!edge.early || *edge.early < earlyFrom || *edge.early >= earlyTo) continue;
            earlyFrom = *edge.early, earlyTo = *edge.early + 1;
        } else if (g == 0) {
            if (!edge.late || *edge.late < lateFrom || *edge.late >= lateTo) continue;
            lateFrom = *edge.late, lateTo = *edge.late + 1;
        }
        for (const Pair& p : matchInOrder(early, earlyFrom, earlyTo, late, lateFrom, lateTo)) heardTwoWays.push_back(p);
    }

    Hearings hearings;
    hearings.ofEarly.assign(n, Hearing::none);
    hearings.ofLate.assign(m, Hearing::none);
    const auto add = [&](Hearing h) {
        if (h.early != Hearing::none) hearings.ofEarly[h.early] = hearings.all.size();
        if (h.late != Hearing::none) hearings.ofLate[h.late] = hearings.all.size();
        hearings.all.push_back(h);
    };
    for (const Pair& p : pairs) add({p.early, p.late, true, 0});
    // A word an edge cut gives way to the other chunk's hearing, whichever word that is; else the
    // earlier chunk keeps what was said before the middle of the shared stretch, the later the rest.
    const auto keeperOf = [&](const Pair& p) {
        if (edge.early == p.early && edge.late != p.late) return 1;
        if (edge.late == p.late && edge.early != p.early) return 0;
        return (early[p.early].likely + late[p.late].likely) / 2 < middle ? 0 : 1;
    };
    for (const std::optional<Pair>& part : {latePart, earlyPart})
        if (part) add({part->early, part->late, false, keeperOf(*part)});
    for (const Pair& p : heardTwoWays) add({p.early, p.late, false, keeperOf(p)});
    for (std::size_t i = earlyFirst; i < n; ++i)
        if (!early[i].key.isEmpty() && hearings.ofEarly[i] == Hearing::none) add({i, Hearing::none, false, 0});
    for (std::size_t j = 0; j < lateEnd; ++j)
        if (!late[j].key.isEmpty() && hearings.ofLate[j] == Hearing::none) add({Hearing::none, j, false, 1});
    return hearings;
}

// What keeping a hearing's word in the earlier chunk (`kept`) and in the later (`keptLater`)
// costs: a word lost or twice; and whether the chunk that keeps it is the one that should not.
struct Cost {
    std::size_t lost = 0;
    std::size_t twice = 0;
    std::size_t misplaced = 0;
    Cost& operator+=(const Cost& o) {
        lost += o.lost, twice += o.twice, misplaced += o.misplaced;
        return *this;
    }
    Cost& operator-=(const Cost& o) {
        lost -= o.lost, twice -= o.twice, misplaced -= o.misplaced;
        return *this;
    }
};

Cost costOf(const Hearing& h, bool kept, bool keptLater) {
    if (h.early == Hearing::none || h.late == Hearing::none) return {}; // one only its chunk heard stays
    if (kept && keptLater) return {0, 1, 0};
    if (!kept && !keptLater) return {1, 0, 0};
    return {0, 0, std::size_t(!h.pair && h.keeper != (kept ? 0 : 1))};
}

// Of the cuts, the one with the fewest words lost plus twice; then the fewest lost; then the one
// that leaves each moment heard two ways to the chunk that heard it farther from its edge; then
// one on a line's edge; then one in the middle of the pairs. A word only one chunk heard stays.
Cut bestCut(const std::vector<Word>& early, std::size_t earlyFirst, const std::vector<Word>& late, std::size_t lateEnd,
            const std::vector<Pair>& pairs, const Hearings& hearings, double middle) {
    const std::size_t n = early.size(), count = pairs.size(), none = Hearing::none;
    const std::vector<Hearing>& all = hearings.all;
    std::size_t xLeast = earlyFirst, yMost = lateEnd;
    for (const Hearing& h : all) {
        if (h.late == none) xLeast = std::max(xLeast, h.early + 1);
        if (h.early == none) yMost = std::min(yMost, h.late);
    }
    std::vector<std::size_t> pairsBefore(n + 1, 0), pairsFrom(lateEnd + 1, 0);
    for (const Pair& p : pairs) {
        ++pairsBefore[p.early + 1];
        ++pairsFrom[p.late];
    }
    for (std::size_t i = 0; i < n; ++i) pairsBefore[i + 1] += pairsBefore[i];
    for (std::size_t j = lateEnd; j-- > 0;) pairsFrom[j] += pairsFrom[j + 1];

    struct Choice {
        Cut cut;
        Cost cost;
        int edges = 0;
        double among = 0; // the cut among the pairs, the earlier chunk keeping the ones before it
    };
    const auto better = [&](const Choice& a, const Choice& b) {
        const std::size_t sumA = a.cost.lost + a.cost.twice, sumB = b.cost.lost + b.cost.twice;
        if (sumA != sumB) return sumA < sumB;
        if (a.cost.lost != b.cost.lost) return a.cost.lost < b.cost.lost;
        if (a.cost.misplaced != b.cost.misplaced) return a.cost.misplaced < b.cost.misplaced;
        if (a.edges != b.edges) return a.edges > b.edges;
        const double half = double(count) / 2;
        if (std::abs(a.among - half) != std::abs(b.among - half)) return std::abs(a.among - half) < std::abs(b.among - half);
        if (a.among != b.among) return a.among > b.among;
        if (a.cut.earlierFrom != b.cut.earlierFrom) return a.cut.earlierFrom > b.cut.earlierFrom;
        return a.cut.laterTo < b.cut.laterTo;
    };
    std::optional<Choice> chosen;
    for (std::size_t x = xLeast; x <= n; ++x) {
        // The earlier chunk keeps its words before x, the later its words from y on; punctuation
        // standing alone goes with the words around it.
        if (x < n && early[x].key.isEmpty()) continue;
        Cost cost;
        for (const Hearing& h : all) cost += costOf(h, h.early != none && h.early < x, true);
        for (std::size_t y = 0;; ++y) {
            if (y == 0 || !late[y - 1].key.isEmpty()) {
                Choice choice{{x, y, 0}, cost, int(onLineEdge(early, x)) + int(onLineEdge(late, y)),
                              double(pairsBefore[x] + count - pairsFrom[y]) / 2};
                if (!chosen || better(choice, *chosen)) chosen = choice;
            }
            if (y >= yMost) break;
            if (const std::size_t h = hearings.ofLate[y]; h != none) {
                const bool kept = all[h].early != none && all[h].early < x;
                cost -= costOf(all[h], kept, true);
                cost += costOf(all[h], kept, false);
            }
        }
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

std::vector<std::pair<qsizetype, qsizetype>> ChunkStitch::pieces(const QString& text) {
    std::vector<std::pair<qsizetype, qsizetype>> found;
    qsizetype i = 0;
    const qsizetype size = text.size();
    while (i < size) {
        while (i < size && text.at(i).isSpace()) ++i;
        qsizetype end = i;
        while (end < size && !text.at(end).isSpace()) ++end;
        if (end > i) found.emplace_back(i, end);
        i = end;
    }
    return found;
}

QString ChunkStitch::wordKey(const QString& piece) {
    qsizetype from = 0, to = piece.size();
    while (from < to && piece.at(from).isPunct()) ++from;
    while (to > from && piece.at(to - 1).isPunct()) --to;
    return piece.mid(from, to - from).toLower();
}

QString ChunkStitch::spokenKey(const QString& piece) { return spokenOf(wordKey(piece)); }

QString ChunkStitch::soundMarker(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return {};
    bool music = true;
    for (const QChar c : t) music = music && (c == QChar(0x266A) || c == QChar(0x266B) || c.isSpace());
    if (music) return QStringLiteral("♪");
    if (t.size() < 3 || !TranscriptCleaning::isSoundMarker(t.toStdString())) return {};
    const QChar open = t.front(), close = t.back();
    const QString inner = t.mid(1, t.size() - 2).trimmed();
    // "[Musik] [Applaus]" and the like are several sounds, not one.
    if (inner.isEmpty() || inner.contains(open) || inner.contains(close)) return {};
    return inner.toLower();
}

void ChunkStitch::stitch(HeardChunk& earlier, HeardChunk& later) {
    if (earlier.source != later.source) return;
    const double from = std::max(earlier.start, later.start), to = std::min(earlier.end, later.end);
    if (!(to > from)) return;
    // A line the engine placed at or past its chunk's end (the live road clamps it to a line of no
    // length there) was not heard within the chunk: where the later chunk heard that time, it goes.
    const auto placedAfter = [&](const TranscriptSegment& s) { return s.startTime >= earlier.end && s.startTime < later.end; };
    std::vector<Text> earlyTexts, lateTexts;
    const Heard early = heardOf(earlier, earlyTexts, [&](const TranscriptSegment& s) {
        return s.endTime > from - reachSeconds && !placedAfter(s);
    });
    const Heard late =
        heardOf(later, lateTexts, [&](const TranscriptSegment& s) { return s.startTime < to + reachSeconds; });

    // Only the words near the shared stretch can have been heard by both.
    std::size_t earlyFirst = 0;
    while (earlyFirst < early.words.size() && early.words[earlyFirst].latest <= from - reachSeconds) ++earlyFirst;
    std::size_t lateEnd = 0;
    for (std::size_t j = 0; j < late.words.size(); ++j)
        if (late.words[j].earliest < to + reachSeconds) lateEnd = j + 1;

    const double middle = (from + to) / 2;
    const std::vector<Pair> pairs = align(early.words, earlyFirst, late.words, lateEnd);
    const Hearings hearings = hearingsOf(earlier, early.words, earlyFirst, later, late.words, lateEnd, pairs, middle);
    Cut cut = bestCut(early.words, earlyFirst, late.words, lateEnd, pairs, hearings, middle);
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
    for (std::size_t l = 0; l < earlier.lines.size(); ++l) earlyGone[l] = placedAfter(earlier.lines[l].segment);
    splitMarkers(earlier, early.markers, earlyGone, later, late.markers, lateGone, at);
    cutLines(earlier, earlyTexts, early.words, cut.earlierFrom, early.words.size(), at, earlyGone);
    cutLines(later, lateTexts, late.words, 0, cut.laterTo, at, lateGone);
    // What each kept was heard by it alone from now on.
    earlier.end = at;
    later.start = at;
}

} // namespace parlora
