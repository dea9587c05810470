/*
 * Cuts one decoded window into segments and works out the sample position where the next window
 * starts. A window judged to hold no speech gives no segment list. Otherwise two adjacent
 * timestamp tokens mark a cut, and a window without such a pair becomes a single segment. The
 * segments of a window share its seek position and quality figures, and their ids go on from the
 * caller's count.
 */
#include "engine/decoding/SegmentSeeker.h"

#include <algorithm>
#include <cmath>

namespace auralex {

namespace {

TranscriptionSegment makeSegment(const DecodingResult& result, const DecodingOptions& options,
                                 const WhisperTokenizer& tokenizer, int64_t id, int64_t seek, float start, float end,
                                 std::size_t from, std::size_t to) {
    TranscriptionSegment segment;
    segment.id = id;
    segment.seek = seek;
    segment.start = start;
    segment.end = end;
    segment.tokens.assign(result.tokens.begin() + static_cast<std::ptrdiff_t>(from),
                          result.tokens.begin() + static_cast<std::ptrdiff_t>(to));
    // The log-probability list may be shorter than the token list, so the copied range stops at
    // its end.
    const std::size_t logProbEnd = std::min(to, result.tokenLogProbs.size());
    if (from < logProbEnd) {
        segment.tokenLogProbs.assign(result.tokenLogProbs.begin() + static_cast<std::ptrdiff_t>(from),
                                     result.tokenLogProbs.begin() + static_cast<std::ptrdiff_t>(logProbEnd));
    }
    // Only the text leaves out ids from specialTokenBegin upward; the segment's token list keeps
    // them.
    if (options.skipSpecialTokens) {
        const int64_t specialBegin = tokenizer.specialTokens().specialTokenBegin;
        std::vector<int64_t> text;
        std::copy_if(segment.tokens.begin(), segment.tokens.end(), std::back_inserter(text),
                     [specialBegin](int64_t token) { return token < specialBegin; });
        segment.text = tokenizer.decode(text);
    } else {
        segment.text = tokenizer.decode(segment.tokens);
    }
    segment.temperature = result.temperature;
    segment.avgLogprob = result.avgLogProb;
    segment.compressionRatio = result.compressionRatio;
    segment.noSpeechProb = result.noSpeechProb;
    return segment;
}

} // namespace

std::pair<int64_t, std::optional<std::vector<TranscriptionSegment>>> SegmentSeeker::findSeekPointAndSegments(
    const DecodingResult& result, const DecodingOptions& options, int64_t allSegmentsCount, int64_t currentSeek,
    int64_t segmentSize, int64_t sampleRate, int64_t timeToken, int64_t, const WhisperTokenizer& tokenizer) {
    // A confident decode overrides the no-speech score. With thresholds 0.6 and -1.0, a no-speech
    // probability of 0.8 skips the window at an average log-probability of -1.5 but keeps it at
    // -0.4. Without a log-probability threshold the no-speech score decides alone.
    if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold &&
        !(options.logProbThreshold && result.avgLogProb > *options.logProbThreshold)) {
        return {currentSeek + segmentSize, std::nullopt};
    }

    const auto& tokens = result.tokens;
    const std::size_t n = tokens.size();
    auto isTimestamp = [&](std::size_t i) { return tokens[i] >= timeToken; };
    bool singleTimestampEnding = false;
    bool noTimestampEnding = false;
    // The last three tokens tell how the window ends: a lone timestamp before a final
    // non-timestamp token, or no timestamp at all. With fewer than three tokens both flags stay
    // false.
    if (n >= 3) {
        const bool a = isTimestamp(n - 3), b = isTimestamp(n - 2), c = isTimestamp(n - 1);
        singleTimestampEnding = !a && b && !c;
        noTimestampEnding = !a && !b && !c;
    }
    std::vector<std::size_t> sliceEnds;
    // The first timestamp of a pair closes one slice and the second opens the next, so the cut
    // index is that of the second.
    for (std::size_t i = 1; i < n; ++i)
        if (isTimestamp(i) && isTimestamp(i - 1)) sliceEnds.push_back(i);

    const float rate = static_cast<float>(sampleRate);
    const float timeOffset = static_cast<float>(currentSeek) / rate;
    // Timestamp ids count steps of 0.02 s from timeToken: timeToken + 50 is 1.0 s into the window.
    auto secondsOf = [timeToken](int64_t token) { return static_cast<float>(token - timeToken) * 0.02f; };
    std::vector<TranscriptionSegment> segments;

    if (!sliceEnds.empty()) {
        if (singleTimestampEnding) {
            std::size_t last = n;
            for (std::size_t i = n; i-- > 0;) {
                if (isTimestamp(i)) {
                    last = i;
                    break;
                }
            }
            // The lone timestamp closes a last slice of its own, so the text after the final pair
            // is kept; the token behind it is left out.
            sliceEnds.push_back(last + 1);
        } else if (noTimestampEnding) {
            sliceEnds.push_back(n);
        }
        std::size_t sliceStart = 0;
        for (std::size_t end : sliceEnds) {
            // The first and last timestamps inside a slice give its times: steps 0 and 100 in a
            // window at 30 s give 30.0 to 32.0.
            int64_t firstTimestamp = -1, lastTimestamp = -1;
            for (std::size_t i = sliceStart; i < end; ++i) {
                if (!isTimestamp(i)) continue;
                if (firstTimestamp < 0) firstTimestamp = tokens[i];
                lastTimestamp = tokens[i];
            }
            segments.push_back(makeSegment(result, options, tokenizer, allSegmentsCount + static_cast<int64_t>(segments.size()),
                                           currentSeek, timeOffset + secondsOf(firstTimestamp),
                                           timeOffset + secondsOf(lastTimestamp), sliceStart, end));
            sliceStart = end;
        }
        // The last slice has no closing timestamp to resume from, so the whole window counts as
        // used.
        if (noTimestampEnding) return {currentSeek + segmentSize, std::move(segments)};
        // sliceStart now equals the last cut. After a lone timestamp the token just before it is
        // that timestamp; otherwise it is the second of the final pair, and whatever follows that
        // pair is left for the next window. At 16000 samples per second, step 120 advances by
        // 38400.
        const int64_t seekToken = tokens[singleTimestampEnding ? sliceStart - 1 : sliceStart];
        // One timestamp step is a whole number of samples; rounding keeps a value like 2.4 s from
        // landing one sample short through single-precision error.
        const auto advance = std::llround(static_cast<double>(seekToken - timeToken) * 0.02 * static_cast<double>(sampleRate));
        return {currentSeek + advance, std::move(segments)};
    }

    // Without a pair, the last timestamp above timeToken sets the segment's length, and the full
    // window does if there is none. The strict comparison passes over step 0, which would give a
    // segment of no length.
    float duration = static_cast<float>(segmentSize) / rate;
    for (std::size_t i = n; i-- > 0;) {
        if (tokens[i] > timeToken) {
            duration = secondsOf(tokens[i]);
            break;
        }
    }
    segments.push_back(makeSegment(result, options, tokenizer, allSegmentsCount, currentSeek, timeOffset,
                                   timeOffset + duration, 0, n));
    // The seek moves on by the full window even when a timestamp made the segment shorter.
    return {currentSeek + segmentSize, std::move(segments)};
}

} // namespace auralex
