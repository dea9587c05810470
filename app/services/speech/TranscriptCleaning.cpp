/*
 * Cuts the engine's raw text down to usable transcript lines. For a file, fileSegments trims each
 * piece, collapses a sentence the engine kept repeating, skips empty texts and noise markers, and
 * finally drops neighbouring duplicates. The sentence splitter works on views into the caller's
 * text, so that text must stay alive until the collapsed result has been built. The functions
 * share no changing state; the two marker sets are built once and then only read.
 */
#include "app/services/speech/TranscriptCleaning.h"

#include <algorithm>

#include <QString>

#include "engine/core/TranscriptionResult.h"

namespace parlora {

namespace {

bool isTerminator(char c) { return c == '.' || c == '!' || c == '?'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Sentence {
    std::string_view body;      // the sentence with its final marks
    std::string_view separator; // the white space after it
    std::string key;            // lowercased, without final marks and outer white space
};

// Joining each body and separator in order gives the text back exactly, which lets
// collapseRepeatedSentences remove one sentence without touching the rest. "Ja. Ja! Gut" yields
// the keys "ja", "ja" and "gut".
std::vector<Sentence> sentences(std::string_view text) {
    std::vector<Sentence> result;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isTerminator(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && isTerminator(text[end])) ++end;
        // Only i moves past these marks; start stays, so the sentence goes on growing.
        if (end < text.size() && !isSpace(text[end])) {
            i = end; // "3.5", "z.B.": not the end of a sentence
            continue;
        }
        std::size_t next = end;
        while (next < text.size() && isSpace(text[next])) ++next;
        result.push_back({text.substr(start, end - start), text.substr(end, next - end), {}});
        start = i = next;
    }
    // What is left has no final mark, or the text is only white space; the latter gives an empty
    // body and an empty key.
    if (start < text.size()) {
        std::size_t end = text.size();
        while (end > start && isSpace(text[end - 1])) --end;
        result.push_back({text.substr(start, end - start), text.substr(end), {}});
    }
    for (Sentence& sentence : result) {
        std::string_view words = sentence.body;
        while (!words.empty() && isTerminator(words.back())) words.remove_suffix(1);
        sentence.key = TranscriptCleaning::lowercased(TranscriptCleaning::trimmed(words));
    }
    return result;
}

} // namespace

const std::set<std::string, std::less<>>& TranscriptCleaning::fileNoiseMarkers() {
    static const std::set<std::string, std::less<>> markers{"[silence]", "[music]", "[blank_audio]",
                                                            "(silence)", "[pause]", "..."};
    return markers;
}

const std::set<std::string, std::less<>>& TranscriptCleaning::liveNoiseMarkers() {
    static const std::set<std::string, std::less<>> markers{"[silence]", "[blank_audio]", "(silence)",
                                                            "[pause]", "...", ""};
    return markers;
}

std::string TranscriptCleaning::trimmed(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toStdString();
}

// Goes through QString because lowercasing single bytes would miss letters such as "Ä", which take
// several bytes in UTF-8.
std::string TranscriptCleaning::lowercased(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size())).toLower().toStdString();
}

std::string TranscriptCleaning::collapseRepeatedSentences(std::string_view text) {
    const std::vector<Sentence> all = sentences(text);
    struct Kept {
        std::string_view body;
        std::string_view separator;
    };
    std::vector<Kept> kept;
    // Points into all, which is not changed after this, so the pointer stays valid.
    const Sentence* lastKept = nullptr;
    int repeats = 0;
    bool dropped = false;
    for (const Sentence& sentence : all) {
        // A sentence made of marks alone, such as "...", has an empty key: it is kept and restarts
        // the count.
        if (lastKept && !sentence.key.empty() && sentence.key == lastKept->key) {
            // "Ja. Ja. Ja. Gut." counts 0, 1, 2 for the three equal sentences, so the third goes
            // and "Ja. Ja. Gut." remains.
            if (++repeats >= 2) {
                // The white space that followed the dropped sentence now follows the kept one.
                kept.back().separator = sentence.separator;
                dropped = true;
                continue;
            }
        } else {
            repeats = 0;
        }
        kept.push_back({sentence.body, sentence.separator});
        lastKept = &sentence;
    }
    if (!dropped) return std::string(text);
    std::string result;
    for (const Kept& piece : kept) {
        result += piece.body;
        result += piece.separator;
    }
    return result;
}

std::vector<TranscriptSegment> TranscriptCleaning::dropRepeatedSegments(std::vector<TranscriptSegment> segments) {
    std::vector<TranscriptSegment> kept;
    kept.reserve(segments.size());
    std::string lastText;
    for (TranscriptSegment& segment : segments) {
        std::string text = lowercased(segment.text);
        // The source is compared too: the same word said on both tracks stays on both.
        if (!kept.empty() && text == lastText && segment.source == kept.back().source) continue;
        lastText = std::move(text);
        kept.push_back(std::move(segment));
    }
    return kept;
}

std::vector<TranscriptSegment> TranscriptCleaning::fileSegments(const std::vector<auralex::TranscriptionResult>& results,
                                                                AudioSource source) {
    std::vector<TranscriptSegment> segments;
    for (const auralex::TranscriptionResult& result : results) {
        for (const auralex::TranscriptionSegment& piece : result.segments()) {
            std::string text = collapseRepeatedSentences(trimmed(piece.text));
            // The markers are stored in lower case, so "[Music]" is found only after lowercasing.
            if (text.empty() || fileNoiseMarkers().contains(lowercased(text))) continue;
            TranscriptSegment segment;
            segment.id = Uuid::random();
            segment.text = std::move(text);
            // Times count from the start of the audio the engine was given; transcribeStretches
            // shifts them afterwards.
            segment.startTime = double(piece.start);
            segment.endTime = double(piece.end);
            if (source == AudioSource::microphone) segment.speakerLabel = "You";
            segment.source = source;
            segments.push_back(std::move(segment));
        }
    }
    return dropRepeatedSegments(std::move(segments));
}

bool TranscriptCleaning::isSoundMarker(std::string_view text) {
    // Keeps front() and back() off an empty text and stops a lone "*" from matching itself.
    if (text.size() < 2) return false;
    const char first = text.front();
    const char last = text.back();
    return (first == '*' && last == '*') || (first == '(' && last == ')') || (first == '[' && last == ']');
}

void TranscriptCleaning::insertByStartTime(std::vector<TranscriptSegment>& segments, TranscriptSegment segment) {
    // The list must already be sorted. With starts 1, 2, 2, 3 a new 2 lands just before the 3.
    const auto at = std::upper_bound(segments.begin(), segments.end(), segment.startTime,
                                     [](double time, const TranscriptSegment& s) { return time < s.startTime; });
    segments.insert(at, std::move(segment));
}

} // namespace parlora
