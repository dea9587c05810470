#pragma once

#include "engine/core/WordTiming.h"
#include "engine/decoding/SegmentSeeking.h"

namespace auralex {

// The engine's segment seeker: cuts a window's tokens at consecutive timestamp pairs and aligns
// words to audio frames by dynamic time warping over the decoder's alignment weights.
// Thread rule: no state; any number of windows may use one instance at once.
class SegmentSeeker : public SegmentSeeking {
public:
    std::pair<int64_t, std::optional<std::vector<TranscriptionSegment>>> findSeekPointAndSegments(
        const DecodingResult& decodingResult, const DecodingOptions& options, int64_t allSegmentsCount, int64_t currentSeek,
        int64_t segmentSize, int64_t sampleRate, int64_t timeToken, int64_t specialToken,
        const WhisperTokenizer& tokenizer) override;

    // Throws WhisperError (segmentingFailed) for weights without a shape.
    std::vector<TranscriptionSegment> addWordTimestamps(
        const std::vector<TranscriptionSegment>& segments, const platform::MLMultiArray& alignmentWeights,
        const WhisperTokenizer& tokenizer, int64_t seek, int64_t segmentSize, std::string_view prependPunctuations,
        std::string_view appendPunctuations, float lastSpeechTimestamp, const DecodingOptions& options,
        const TranscriptionTimings& timings) override;

    // The warping path (text indexes, time indexes), ascending, over a [N, M] matrix; it gathers the
    // largest total weight. Ties go to the step from the left. Throws WhisperError (segmentingFailed)
    // "Invalid alignment matrix shape" for anything but two dimensions of at least 1.
    static std::pair<std::vector<int64_t>, std::vector<int64_t>> dynamicTimeWarping(const platform::MLMultiArray& matrix);
    // The words of the tokens with their start, end and probability; empty below two words.
    static std::vector<WordTiming> findAlignment(const std::vector<int64_t>& tokens, const platform::MLMultiArray& matrix,
                                                 const std::vector<float>& logProbs, const WhisperTokenizer& tokenizer);
    // (median, maximum) word duration in seconds: the median of the positive durations capped at
    // 0.7, and twice that.
    static std::pair<float, float> wordDurationLimits(const std::vector<WordTiming>& words);
    // Shortens overlong sentence marks and words right after one.
    static std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> words, float maxDuration);
    // Joins opening marks to the following word and closing marks to the preceding one, then drops
    // lone marks. A leading opening mark is kept with its word whether or not a space precedes it.
    static std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& words, std::string_view prepended,
                                                     std::string_view appended);
    // Hands the words to their segments by text-token count, moving times into the window and
    // repairing implausible starts and ends.
    static std::vector<TranscriptionSegment> assignWordsToSegments(const std::vector<TranscriptionSegment>& segments,
                                                                   const std::vector<WordTiming>& words, int64_t seek,
                                                                   const WhisperTokenizer& tokenizer, float lastSpeechTimestamp,
                                                                   float medianDuration, float maxDuration);
};

} // namespace auralex
