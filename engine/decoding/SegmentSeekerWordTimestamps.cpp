// Word timings of SegmentSeeker: warping, word split, duration repairs, punctuation, segment hand-off.

#include "engine/core/Utf8.h"
#include "engine/core/WhisperError.h"
#include "engine/decoding/SegmentSeeker.h"
#include "engine/support/Logging.h"
#include "engine/support/MLMultiArrayUtilities.h"
#include "engine/support/NumericUtilities.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace auralex {

namespace {

// One column of the alignment matrix stands for 20 ms, so column 50 lies 1.0 s after the start of
// the window.
constexpr float frameSeconds = 0.02f;
constexpr std::string_view sentenceEnds[] = {".", "\u3002", "!", "\uFF01", "?", "\uFF1F"};

// Only the tab and Unicode space separators count; a line feed is a control character, so it is
// neither trimmed nor seen as a word's leading space.
bool isWhitespace(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

std::string trimmed(std::string_view text) {
    const std::u32string scalars = utf8::toScalars(text);
    auto first = std::find_if_not(scalars.begin(), scalars.end(), isWhitespace);
    // The reverse search stops at `first`, so text made of whitespace alone gives an empty range
    // instead of one that runs backwards.
    auto last = std::find_if_not(scalars.rbegin(), std::make_reverse_iterator(first), isWhitespace).base();
    return utf8::fromScalars(std::u32string_view(&*scalars.begin() + (first - scalars.begin()), last - first));
}

bool startsWithWhitespace(std::string_view text) {
    const std::u32string scalars = utf8::toScalars(text);
    return !scalars.empty() && isWhitespace(scalars.front());
}

bool endsWithWhitespace(std::string_view text) {
    const std::u32string scalars = utf8::toScalars(text);
    return !scalars.empty() && isWhitespace(scalars.back());
}

// A substring search over the whole list: several characters match only if they stand side by side
// there in that order. The empty check is needed because find reports an empty text at position 0.
bool isMark(std::string_view text, std::string_view marks) {
    return !text.empty() && marks.find(text) != std::string_view::npos;
}

bool isSentenceEnd(const std::string& text) {
    return std::find(std::begin(sentenceEnds), std::end(sentenceEnds), text) != std::end(sentenceEnds);
}

// Text and tokens run left then right, while start, end and probability come from `timesOf` alone.
// Callers pass the real word there, so a mark never stretches its time or alters its probability.
WordTiming joined(const WordTiming& left, const WordTiming& right, const WordTiming& timesOf) {
    WordTiming word = timesOf;
    word.word = left.word;
    word.word.append(right.word);
    word.tokens = left.tokens;
    word.tokens.insert(word.tokens.end(), right.tokens.begin(), right.tokens.end());
    return word;
}

} // namespace

std::vector<TranscriptionSegment> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const platform::MLMultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, int64_t seek, int64_t, std::string_view prependPunctuations,
    std::string_view appendPunctuations, float lastSpeechTimestamp, const DecodingOptions&, const TranscriptionTimings&) {
    // Tokens of all segments are laid end to end, because row i of the weights belongs to the i-th
    // token of this joined list.
    std::vector<int64_t> tokens;
    std::vector<float> logProbs;
    for (const auto& segment : segments) {
        for (std::size_t j = 0; j < segment.tokens.size(); ++j) {
            tokens.push_back(segment.tokens[j]);
            if (j < segment.tokenLogProbs.size()) {
                const auto found = segment.tokenLogProbs[j].find(segment.tokens[j]);
                if (found != segment.tokenLogProbs[j].end()) logProbs.push_back(found->second);
            }
        }
    }
    const auto& shape = alignmentWeights.shape();
    if (shape.empty()) throw WhisperError(WhisperError::Kind::segmentingFailed, "Invalid shape in alignmentWeights");
    // A window without tokens has no words to place.
    if (tokens.empty()) return segments;

    const int64_t frames = shape.back();
    const auto tokenCount = static_cast<int64_t>(tokens.size());
    auto matrix = vantor::makeMultiArray({tokenCount, frames}, alignmentWeights.dataType(), platform::Float16{0});
    // Only rows present on both sides are copied. Tokens beyond the weights keep their zero rows,
    // and surplus weight rows are left out; one-dimensional weights count as a single row.
    const int64_t rows = std::min(tokenCount, shape.size() >= 2 ? shape[shape.size() - 2] : int64_t{1});
    // The raw copy relies on two bytes per element and on gapless rows; other types or strided
    // arrays go through the element-wise copy.
    if (alignmentWeights.isContiguous() && alignmentWeights.dataType() == platform::MLMultiArrayDataType::float16) {
        std::memcpy(matrix->dataPointer(), alignmentWeights.dataPointer(), static_cast<std::size_t>(rows * frames) * 2);
    } else {
        for (int64_t i = 0; i < rows * frames; ++i) matrix->setValue(i, alignmentWeights.value(i));
    }
    vantor::Logging::debug({"Alignment weights shape: [" + std::to_string(tokenCount) + ", " + std::to_string(frames) + "]"});

    std::vector<WordTiming> words = findAlignment(tokens, *matrix, logProbs, tokenizer);
    // The limits are taken before any repair, and truncation precedes merging because it
    // recognises sentence marks only while they are still words of their own. With fewer than two
    // words the list is empty and both limits are 0, so the segments get an empty word list and
    // keep their times.
    const auto [median, maximum] = wordDurationLimits(words);
    words = truncateLongWordsAtSentenceBoundaries(std::move(words), maximum);
    if (!words.empty()) words = mergePunctuations(words, prependPunctuations, appendPunctuations);
    return assignWordsToSegments(segments, words, seek, tokenizer, lastSpeechTimestamp, median, maximum);
}

std::pair<std::vector<int64_t>, std::vector<int64_t>> SegmentSeeker::dynamicTimeWarping(const platform::MLMultiArray& matrix) {
    const auto& shape = matrix.shape();
    if (shape.size() != 2 || shape[0] < 1 || shape[1] < 1) {
        throw WhisperError(WhisperError::Kind::segmentingFailed, "Invalid alignment matrix shape");
    }
    const int64_t n = shape[0], m = shape[1];
    const int64_t width = m + 1;
    // The table has an extra row and column in front. They cost infinity except for the corner,
    // which forces each path to begin at the first token and first frame.
    std::vector<double> cost(static_cast<std::size_t>((n + 1) * width), std::numeric_limits<double>::infinity());
    std::vector<int8_t> trace(static_cast<std::size_t>((n + 1) * width), -1);
    cost[0] = 0;
    // Border cells point back towards the corner, left along the top row and up along the first
    // column, so the walk back ends.
    for (int64_t j = 1; j <= m; ++j) trace[j] = 2;
    for (int64_t i = 1; i <= n; ++i) trace[i * width] = 1;

    std::vector<double> row(static_cast<std::size_t>(m));
    for (int64_t i = 1; i <= n; ++i) {
        for (int64_t j = 0; j < m; ++j) row[j] = matrix.value((i - 1) * m + j);
        for (int64_t j = 1; j <= m; ++j) {
            // Weights are subtracted, which turns the search for a large total weight into one for
            // a small cost. Step 0 comes from the diagonal, 1 from the token above in the same
            // frame, 2 from the previous frame of the same token.
            const double x = row[j - 1];
            const double c0 = cost[(i - 1) * width + j - 1] - x;
            const double c1 = cost[(i - 1) * width + j] - x;
            const double c2 = cost[i * width + j - 1] - x;
            double chosen = c2;
            int8_t step = 2;
            // Diagonal and upward steps must be strictly cheaper than both others. For the rows
            // [1, 0] and [0, 1] the last cell costs -2 from all three sides, so the left step wins
            // and the path is text 0, 1, 1 with time 0, 0, 1.
            if (c0 < c1 && c0 < c2) {
                chosen = c0;
                step = 0;
            } else if (c1 < c0 && c1 < c2) {
                chosen = c1;
                step = 1;
            }
            cost[i * width + j] = chosen;
            trace[i * width + j] = step;
        }
    }

    std::vector<int64_t> textPath, timePath;
    // The walk starts at the last token and last frame and collects the path backwards; table
    // indexes are one higher than matrix indexes, hence the -1.
    int64_t i = n, j = m;
    while (i > 0 || j > 0) {
        textPath.push_back(i - 1);
        timePath.push_back(j - 1);
        switch (trace[i * width + j]) {
        case 0: --i, --j; break;
        case 1: --i; break;
        default: --j; break;
        }
    }
    std::reverse(textPath.begin(), textPath.end());
    std::reverse(timePath.begin(), timePath.end());
    return {textPath, timePath};
}

std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<int64_t>& tokens, const platform::MLMultiArray& matrix,
                                                     const std::vector<float>& logProbs, const WhisperTokenizer& tokenizer) {
    // Warping runs before the word count is checked, so a badly shaped matrix throws even when the
    // tokens form a single word.
    const auto [textPath, timePath] = dynamicTimeWarping(matrix);
    const auto [wordTexts, wordTokens] = tokenizer.splitToWordTokens(tokens);
    if (wordTexts.size() < 2) return {};

    // One start and one end per token: where the path moves to the next token, that frame ends the
    // old token and starts the new one. Text 0, 0, 1 with time 0, 1, 2 gives starts 0 and 0.04,
    // and ends 0.04 and 0.04.
    std::vector<float> starts = {0.0f}, ends;
    for (std::size_t k = 1; k < textPath.size(); ++k) {
        if (textPath[k] != textPath[k - 1]) {
            starts.push_back(static_cast<float>(timePath[k]) * frameSeconds);
            ends.push_back(static_cast<float>(timePath[k]) * frameSeconds);
        }
    }
    ends.push_back(timePath.empty() ? 1500 * frameSeconds : static_cast<float>(timePath.back()) * frameSeconds);

    std::vector<WordTiming> words;
    std::size_t s = 0;
    for (std::size_t w = 0; w < wordTexts.size() && w < wordTokens.size(); ++w) {
        const std::size_t count = wordTokens[w].size();
        if (count == 0) continue;
        // `s` is the index of the word's first token in the joined list. If the tokenizer's split
        // holds more tokens than the matrix has rows, this throws rather than reading past the
        // times.
        if (s >= starts.size() || s + count - 1 >= ends.size()) {
            throw WhisperError(WhisperError::Kind::segmentingFailed, "Word tokens do not match the alignment");
        }
        float sum = 0;
        for (std::size_t k = s; k < s + count && k < logProbs.size(); ++k) sum += logProbs[k];
        // The word spans from its first token's start to its last token's end. Its probability is
        // the exponential of the mean log probability, a geometric mean: tokens at 0.9 and 0.4
        // give 0.6.
        words.push_back({wordTexts[w], wordTokens[w], starts[s], ends[s + count - 1],
                         std::exp(sum / static_cast<float>(count))});
        s += count;
    }
    return words;
}

std::pair<float, float> SegmentSeeker::wordDurationLimits(const std::vector<WordTiming>& words) {
    std::vector<float> durations;
    for (const auto& word : words)
        if (word.end - word.start > 0) durations.push_back(word.end - word.start);
    std::sort(durations.begin(), durations.end());
    // An even count takes the upper of the two middle values: 0.2, 0.3, 0.5, 0.9 gives 0.5 and a
    // maximum of 1.0. A middle of 1.2 is capped, giving 0.7 and 1.4; without positive durations
    // both are 0.
    const float middle = durations.empty() ? 0.0f : durations[durations.size() / 2];
    const float median = std::min(middle, 0.7f);
    return {median, median * 2};
}

std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> words, float maxDuration) {
    // The first word is never changed, as it has no predecessor to look at.
    for (std::size_t i = 1; i < words.size(); ++i) {
        WordTiming& word = words[i];
        if (word.end - word.start <= maxDuration) continue;
        // A mark keeps its start and loses its tail, while a word after a mark keeps its end and
        // loses its head. With a maximum of 0.6, a full stop at 2.0 to 3.5 ends at 2.6, and a next
        // word at 3.5 to 5.0 starts at 4.4.
        if (isSentenceEnd(word.word)) {
            word.end = word.start + maxDuration;
        } else if (isSentenceEnd(words[i - 1].word)) {
            word.start = word.end - maxDuration;
        }
    }
    return words;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& words, std::string_view prepended,
                                                         std::string_view appended) {
    if (words.empty()) return {};
    std::vector<WordTiming> forward;
    const bool firstHeldBack = isMark(trimmed(words[0].word), prepended);
    if (!firstHeldBack) forward.push_back(words[0]);
    for (std::size_t i = 1; i < words.size(); ++i) {
        const WordTiming& previous = words[i - 1];
        const WordTiming& word = words[i];
        // A held-back opening mark at the very start joins its word even without a space before it.
        const bool heldBack = i == 1 && firstHeldBack;
        // A leading space tells an opening mark from a closing one when a character such as a
        // quote is in both lists. The test looks at the original previous word, not at what has
        // been joined so far.
        const bool opening = !previous.word.empty() && isMark(trimmed(previous.word), prepended) &&
                             (heldBack || startsWithWhitespace(previous.word));
        if (!opening) {
            forward.push_back(word);
        } else if (!forward.empty() && !heldBack) {
            // The mark is already the tail of `forward`, so the word is appended to it; a run of
            // opening marks builds up the same way before its word arrives.
            forward.back() = joined(forward.back(), word, word);
        } else {
            forward.push_back(joined(previous, word, word));
        }
    }

    std::vector<WordTiming> merged;
    if (!forward.empty()) merged.push_back(forward[0]);
    for (std::size_t i = 1; i < forward.size(); ++i) {
        // A closing mark joins unless the entry before it ends in whitespace. Since
        // `merged.back()` grows, a run such as a full stop and a quote lands on one word, whose
        // times stay its own.
        if (!endsWithWhitespace(forward[i - 1].word) && isMark(trimmed(forward[i].word), appended)) {
            merged.back() = joined(merged.back(), forward[i], merged.back());
        } else {
            merged.push_back(forward[i]);
        }
    }

    std::vector<WordTiming> kept;
    for (auto& word : merged) {
        if (word.word.empty() || isMark(word.word, appended) || isMark(word.word, prepended)) continue;
        kept.push_back(std::move(word));
    }
    return kept;
}

std::vector<TranscriptionSegment> SegmentSeeker::assignWordsToSegments(const std::vector<TranscriptionSegment>& segments,
                                                                       const std::vector<WordTiming>& words, int64_t seek,
                                                                       const WhisperTokenizer& tokenizer,
                                                                       float lastSpeechTimestamp, float median, float maximum) {
    const int64_t specialBegin = tokenizer.specialTokens().specialTokenBegin;
    // `seek` counts samples at 16 kHz, so 480000 moves the window's words by 30 s.
    const float timeOffset = static_cast<float>(seek) / 16000.0f;
    std::size_t wordIndex = 0;
    float lastSpeech = lastSpeechTimestamp;
    std::vector<TranscriptionSegment> output;

    for (std::size_t k = 0; k < segments.size(); ++k) {
        const TranscriptionSegment& segment = segments[k];
        // Ids below the special range are text. Words are handed out until this many text tokens
        // are used up, so a word that straddles two segments goes whole to the earlier one.
        const auto textCount = std::count_if(segment.tokens.begin(), segment.tokens.end(),
                                             [specialBegin](int64_t token) { return token < specialBegin; });
        std::vector<WordTiming> accepted;
        int64_t taken = 0;
        while (wordIndex < words.size() && taken < textCount) {
            const WordTiming& timing = words[wordIndex++];
            std::vector<int64_t> textTokens;
            std::copy_if(timing.tokens.begin(), timing.tokens.end(), std::back_inserter(textTokens),
                         [specialBegin](int64_t token) { return token < specialBegin; });
            // Words made only of special or timestamp tokens are consumed without reaching a
            // segment.
            if (textTokens.empty()) continue;
            WordTiming word;
            // A word mixing text and special tokens is decoded again from its text tokens, so that
            // the special ones leave no trace in the text.
            word.word = textTokens.size() < timing.tokens.size() ? tokenizer.decode(textTokens) : timing.word;
            word.tokens = textTokens;
            word.start = vantor::roundedToDecimalPlaces(timeOffset + timing.start, 2);
            word.end = vantor::roundedToDecimalPlaces(timeOffset + timing.end, 2);
            // A word shorter than a quarter of the median borrows time from the gap before it, at
            // most half a median and never past the previous end. With a median of 0.4, a word at
            // 5.00 to 5.04 after an end at 4.90 starts at 4.90.
            if (word.end - word.start < median * 0.25f) {
                std::optional<float> previousEnd;
                if (!accepted.empty()) previousEnd = accepted.back().end;
                else if (k >= 1 && !output.empty()) previousEnd = output.back().end;
                if (previousEnd && *previousEnd < word.start) {
                    word.start = vantor::roundedToDecimalPlaces(word.start - std::min(median * 0.5f, word.start - *previousEnd), 2);
                }
            }
            word.probability = vantor::roundedToDecimalPlaces(timing.probability, 2);
            taken += static_cast<int64_t>(textTokens.size());
            accepted.push_back(std::move(word));
        }

        float segStart = segment.start;
        float segEnd = segment.end;
        if (!accepted.empty()) {
            WordTiming& first = accepted.front();
            // After a long pause the first words tend to absorb the silence. With median 0.4,
            // maximum 0.8 and last speech at 5.0, words at 5.2 to 9.0 and 9.0 to 12.0 become 10.4
            // to 11.2 and 11.2 to 12.0. The boundary must be set first, because the new start is
            // derived from `first.end`.
            if (first.end - lastSpeech > median * 4 &&
                (first.end - first.start > maximum ||
                 (accepted.size() >= 2 && accepted[1].end - first.start > maximum * 2))) {
                if (accepted.size() >= 2 && accepted[1].end - accepted[1].start > maximum) {
                    const float boundary = std::max(accepted[1].end * 0.5f, accepted[1].end - maximum);
                    first.end = boundary;
                    accepted[1].start = boundary;
                }
                first.start = std::max(lastSpeech, first.end - maximum);
            }
            // A word starting over half a second before its segment yields to the segment's start;
            // otherwise the segment adopts the word's start. With a segment start of 10.0 and
            // median 0.4, a word at 9.2 to 10.3 starts at 9.9.
            if (first.end > segStart && first.start < segStart - 0.5f) {
                first.start = std::max(0.0f, std::min(first.end - median, segStart));
            } else {
                segStart = first.start;
            }
            // In a segment of one word this is the same object as `first`, so the end repair sees
            // the start already moved. With a segment end of 12.0 and median 0.4, a word at 11.9
            // to 12.8 ends at 12.3.
            WordTiming& last = accepted.back();
            if (last.start < segEnd && last.end > segEnd + 0.5f) {
                last.end = std::max(last.start + median, segEnd);
            } else {
                segEnd = last.end;
            }
            // The next segment measures its pause from here; a segment without words leaves the
            // value and its own times as they were.
            lastSpeech = segEnd;
        }
        TranscriptionSegment updated = segment;
        updated.start = segStart;
        updated.end = segEnd;
        updated.words = std::move(accepted);
        output.push_back(std::move(updated));
    }
    return output;
}

} // namespace auralex
