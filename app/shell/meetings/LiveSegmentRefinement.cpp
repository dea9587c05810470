// Live chunks overlap (each holds the last seconds of the one before), and a stretch transcribed
// from the files is read with context on either side: the words near each seam are heard twice.
// The refinement stores them once, and keeps every word that was heard only once.
#include <algorithm>
#include <vector>

#include <QString>

#include "app/shell/meetings/ProcessingPipeline.h"

namespace parlora {

namespace {

// A line starting this long after another one of its track ended may still repeat its words:
// the two chunks' timings of the same words differ by that much.
constexpr double repeatWindowSeconds = 0.3;

struct Word {
    QString key;            // lower case, without the punctuation at its edges
    qsizetype coreEnd = 0;  // where the word's letters end in the text: its punctuation follows
};

struct Line {
    TranscriptSegment segment;
    QString text;
    std::vector<Word> words;
};

std::vector<Word> wordsOf(const QString& text) {
    std::vector<Word> words;
    qsizetype i = 0;
    const qsizetype size = text.size();
    while (i < size) {
        while (i < size && text.at(i).isSpace()) ++i;
        qsizetype end = i;
        while (end < size && !text.at(end).isSpace()) ++end;
        qsizetype coreStart = i, coreEnd = end;
        while (coreStart < coreEnd && text.at(coreStart).isPunct()) ++coreStart;
        while (coreEnd > coreStart && text.at(coreEnd - 1).isPunct()) --coreEnd;
        // A dash or an ellipsis standing alone is no word that could be heard twice.
        if (coreEnd > coreStart) words.push_back({text.mid(coreStart, coreEnd - coreStart).toLower(), coreEnd});
        i = end;
    }
    return words;
}

Line lineOf(TranscriptSegment segment) {
    Line line;
    line.text = QString::fromStdString(segment.text);
    line.words = wordsOf(line.text);
    line.segment = std::move(segment);
    return line;
}

bool sameWords(const std::vector<Word>& a, std::size_t aFrom, const std::vector<Word>& b, std::size_t bFrom,
               std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (a[aFrom + i].key != b[bFrom + i].key) return false;
    return true;
}

// Whether `inner`'s words are a run of `outer`'s.
bool isRunOf(const std::vector<Word>& inner, const std::vector<Word>& outer) {
    if (inner.empty() || inner.size() > outer.size()) return false;
    for (std::size_t from = 0; from + inner.size() <= outer.size(); ++from)
        if (sameWords(outer, from, inner, 0, inner.size())) return true;
    return false;
}

// The most words that `earlier` ends with and `later` opens with.
std::size_t seamWords(const std::vector<Word>& earlier, const std::vector<Word>& later) {
    for (std::size_t count = std::min(earlier.size(), later.size()); count > 0; --count)
        if (sameWords(earlier, earlier.size() - count, later, 0, count)) return count;
    return 0;
}

// What a later line of the same track is to a kept one.
struct Relation {
    enum class Kind { none, repeated, containsKept, continues } kind = Kind::none;
    std::size_t repeatedWords = 0;
};

Relation relation(const Line& kept, const Line& later) {
    if (isRunOf(later.words, kept.words)) return {Relation::Kind::repeated, later.words.size()};
    const std::size_t seam = seamWords(kept.words, later.words);
    // A later line that opens with all of the kept one's words continues it like any seam; one
    // that holds them further in says more around them: the longer line wins.
    if (isRunOf(kept.words, later.words) && seam < kept.words.size())
        return {Relation::Kind::containsKept, kept.words.size()};
    if (seam > 0) return {Relation::Kind::continues, seam};
    return {};
}

// Two lines that heard the same moment (the later starts before the earlier ends) share even a
// single word at their seam; a line that only follows must repeat two, or "… das weiß ich." and
// "Ich glaube …" would lose a word that was said twice.
std::size_t fewestRepeatedWords(const Line& kept, const Line& later) {
    return later.segment.startTime < kept.segment.endTime ? 1 : 2;
}

void join(Line& kept, Line later, const Relation& how) {
    TranscriptSegment& into = kept.segment;
    into.endTime = std::max(into.endTime, later.segment.endTime);
    if (how.kind == Relation::Kind::containsKept) {
        into.startTime = std::min(into.startTime, later.segment.startTime);
        kept.text = std::move(later.text);
    } else {
        // The later line heard on past the seam: its punctuation there is the better one.
        const qsizetype keptEnd = kept.words.back().coreEnd;
        const qsizetype laterFrom = later.words[how.repeatedWords - 1].coreEnd;
        kept.text = kept.text.left(keptEnd) + later.text.mid(laterFrom);
    }
    kept.words = wordsOf(kept.text);
    into.text = kept.text.toStdString();
}

} // namespace

std::vector<TranscriptSegment> ProcessingPipeline::refineLiveSegments(std::vector<TranscriptSegment> segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.startTime < b.startTime; });
    std::vector<Line> kept;
    kept.reserve(segments.size());
    for (TranscriptSegment& segment : segments) {
        Line line = lineOf(std::move(segment));
        // The kept line of the same track, heard at the same moment or just before, that shares
        // the most words with this one; the latest of equals.
        Line* twin = nullptr;
        Relation best;
        if (!line.words.empty()) {
            for (auto other = kept.rbegin(); other != kept.rend(); ++other) {
                if (other->segment.source != line.segment.source) continue;
                if (line.segment.startTime >= other->segment.endTime + repeatWindowSeconds) continue;
                const Relation found = relation(*other, line);
                if (found.kind == Relation::Kind::none || found.repeatedWords < fewestRepeatedWords(*other, line)) continue;
                if (found.repeatedWords > best.repeatedWords) {
                    best = found;
                    twin = &*other;
                }
            }
        }
        if (!twin) {
            kept.push_back(std::move(line));
            continue;
        }
        // A join never moves a kept line's start later than it was: the result stays in start order.
        if (best.kind != Relation::Kind::repeated) join(*twin, std::move(line), best);
    }
    std::vector<TranscriptSegment> result;
    result.reserve(kept.size());
    for (Line& line : kept) result.push_back(std::move(line.segment));
    return result;
}

} // namespace parlora
