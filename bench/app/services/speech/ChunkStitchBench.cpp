// Stitching the live chunks of running speech as they come back and handing the transcript over
// to be stored, for meetings of 1,000, 4,000 and 8,000 lines: the cost per line stays flat. Beside
// it, as the reference, the rule the stop used before (each line compared with the lines kept so
// far, on the UI thread at the stop). And the UI thread's share of the stop of a two-hour meeting
// with both tracks speaking: the last chunk's stitch and the hand-over.
#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <QString>
#include <benchmark/benchmark.h>

#include "app/model/MeetingJson.h"
#include "app/services/speech/ChunkStitch.h"
#include "app/services/speech/StitchedTranscript.h"

using namespace parlora;

namespace {

// The rule of the stop before chunks were stitched, kept here as the reference.
namespace reference {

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
    for (const auto& [from, to] : ChunkStitch::pieces(text)) {
        QString key = ChunkStitch::wordKey(text.mid(from, to - from));
        // A dash or an ellipsis standing alone is no word that could be heard twice.
        if (key.isEmpty()) continue;
        qsizetype coreEnd = to;
        while (text.at(coreEnd - 1).isPunct()) --coreEnd;
        words.push_back({std::move(key), coreEnd});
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

std::vector<TranscriptSegment> todaysRule(std::vector<TranscriptSegment> segments) {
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

} // namespace reference

const char* const vocabulary[] = {"wir", "fangen", "heute", "mit", "dem", "Budget", "an", "das", "reicht", "bis",
                                  "März", "danach", "wird", "es", "eng", "können", "die", "Reisekosten", "halbieren",
                                  "Messe", "Hamburg", "gebucht", "Entscheidung", "Donnerstag", "vertagen", "Zahlen",
                                  "Kollegin", "Vertrieb", "Einarbeitung", "Woche", "Vertrag", "Probezeit", "klar",
                                  "release", "planned", "September", "engineers", "recruiting", "slides", "meeting"};

struct Speech {
    std::vector<HeardChunk> chunks;            // in the order they come back
    std::vector<TranscriptSegment> asHeard;    // the same lines as the live view holds them
    std::size_t lines = 0;
};

// Running speech without a pause long enough to end a line, on the given tracks: words of 0.2 to
// 0.6 s; a 5-s chunk every 3 s, each heard as two lines; the word cut by a chunk's edge dropped,
// kept whole or written in part (with clean edges: dropped or kept whole, so that every chunk
// opens with the last words of the one before).
Speech runningSpeech(std::size_t lines, int tracks, bool cleanEdges = false) {
    std::mt19937 random(75);
    std::uniform_real_distribution<double> length(0.2, 0.6), chance(0, 1);
    const std::size_t chunksPerTrack = lines / 2 / std::size_t(tracks) + 1;
    const double seconds = 3.0 * double(chunksPerTrack) + 5;
    Speech speech;
    for (int t = 0; t < tracks; ++t) {
        const AudioSource source = t == 0 ? AudioSource::microphone : AudioSource::system;
        struct Word {
            std::string text;
            double start, end;
        };
        std::vector<Word> said;
        for (double at = 0.2; at < seconds;) {
            const double l = length(random);
            said.push_back({vocabulary[random() % std::size(vocabulary)], at, at + l});
            at += l + 0.05;
        }
        std::size_t first = 0;
        for (std::size_t c = 0; c < chunksPerTrack; ++c) {
            const double start = 3.0 * double(c), end = start + 5;
            while (first < said.size() && said[first].end <= start) ++first;
            std::vector<std::pair<std::string, std::pair<double, double>>> heard;
            for (std::size_t w = first; w < said.size() && said[w].start < end; ++w) {
                std::string text = said[w].text;
                if (said[w].start < start || said[w].end > end) {
                    const double fate = chance(random);
                    if (fate < 1.0 / 3) continue;
                    if (fate < 2.0 / 3 && !cleanEdges) text = said[w].start < start ? text.substr(text.size() / 2) : text.substr(0, text.size() / 2);
                }
                heard.push_back({text, {std::max(start, said[w].start), std::min(end, said[w].end)}});
            }
            HeardChunk chunk{source, start, end, {}};
            const std::size_t half = heard.size() / 2;
            for (const auto& [from, to] : {std::pair{std::size_t(0), half}, std::pair{half, heard.size()}}) {
                if (from >= to) continue;
                TranscriptSegment segment;
                segment.id = Uuid::random();
                segment.source = source;
                segment.startTime = heard[from].second.first;
                segment.endTime = heard[to - 1].second.second;
                for (std::size_t w = from; w < to; ++w) segment.text += (w > from ? " " : "") + heard[w].first;
                speech.asHeard.push_back(segment);
                chunk.lines.push_back({std::move(segment), {}});
                ++speech.lines;
            }
            speech.chunks.push_back(std::move(chunk));
        }
    }
    // The tracks' chunks come back by turns.
    std::stable_sort(speech.chunks.begin(), speech.chunks.end(),
                     [](const HeardChunk& a, const HeardChunk& b) { return a.end < b.end; });
    return speech;
}

// The lines of running speech made into a transcript by `rule` and written as the meeting's file;
// `ruleCounter` gets the rule's own cost per line, without the writing.
template <typename Rule>
void storeWith(benchmark::State& state, Rule rule, const char* ruleCounter) {
    const Speech speech = runningSpeech(std::size_t(state.range(0)), 1, state.range(1) != 0);
    Meeting meeting = Meeting::startingNow("Laufende Rede", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    std::size_t stored = 0;
    double ruleSeconds = 0, longestLine = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        meeting.transcript = Transcript{rule(speech), "de"};
        ruleSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stored = meeting.transcript->segments.size();
        benchmark::DoNotOptimize(MeetingJson::encode(meeting));
    }
    for (const TranscriptSegment& s : meeting.transcript->segments) longestLine = std::max(longestLine, s.endTime - s.startTime);
    state.counters["lines"] = double(speech.lines);
    state.counters["storedLines"] = double(stored);
    state.counters["longestLineSeconds"] = longestLine;
    state.counters[ruleCounter] = 1e6 * ruleSeconds / double(state.iterations()) / double(speech.lines);
    state.counters["perLine"] = benchmark::Counter(double(speech.lines), benchmark::Counter::kIsIterationInvariantRate |
                                                                           benchmark::Counter::kInvert);
}

// Every chunk stitched as it comes, the transcript handed over and written as the meeting's file.
void BM_StitchAndStore(benchmark::State& state) {
    storeWith(state, [](const Speech& speech) {
        StitchedTranscript transcript;
        for (const HeardChunk& chunk : speech.chunks) transcript.add(chunk);
        return transcript.segments();
    }, "stitchPerLineUs");
}

// The reference: the rule that ran at the stop, over the same lines as heard.
void BM_TodaysRuleAndStore(benchmark::State& state) {
    storeWith(state, [](const Speech& speech) { return reference::todaysRule(speech.asHeard); }, "rulePerLineUs");
}

// The UI thread at the stop of a two-hour meeting, both tracks speaking all along: the longest
// single chunk's stitch while recording, and the hand-over when the flush is done.
void BM_StopOfATwoHourMeeting(benchmark::State& state) {
    const std::size_t lines = 2 * 2 * 2400; // two lines a chunk, a chunk every 3 s on each track
    const Speech speech = runningSpeech(lines, 2);
    double longestChunkMs = 0, handOverMs = 0;
    for (auto _ : state) {
        StitchedTranscript transcript;
        for (const HeardChunk& chunk : speech.chunks) {
            const auto start = std::chrono::steady_clock::now();
            transcript.add(chunk);
            longestChunkMs = std::max(longestChunkMs,
                                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(transcript.segments());
        handOverMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["lines"] = double(speech.lines);
    state.counters["longestChunkMs"] = longestChunkMs;
    state.counters["handOverMs"] = handOverMs;
}

} // namespace

// Second argument 1: clean edges, every chunk opening with the last words of the one before.
BENCHMARK(BM_StitchAndStore)->ArgsProduct({{1000, 4000, 8000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TodaysRuleAndStore)->ArgsProduct({{1000, 4000, 8000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopOfATwoHourMeeting)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
