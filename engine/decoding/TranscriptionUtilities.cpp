/*
 * Reworks finished transcription results: shifts segments in time, renders them as lines, compares
 * word lists and merges several results into one. Word comparison rests on one normal form, and a
 * shared helper counts how many words match from the start. The prefix and remainder functions cut
 * the second list at that count, so together they give back that whole list. The merge skips null
 * results and gathers text, segments, language and timings from the others.
 */
#include "engine/decoding/TranscriptionUtilities.h"

#include "engine/core/Constants.h"
#include "engine/core/Utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace auralex {

TranscriptionSegment TranscriptionUtilities::offsetSegment(const TranscriptionSegment& segment, float offset) {
    TranscriptionSegment moved = segment;
    // Seek counts samples while the times are seconds: an offset of 2.5 moves seek by 40000 and
    // start and end by 2.5.
    moved.seek += static_cast<int64_t>(offset * 16000.0f);
    moved.start += offset;
    moved.end += offset;
    if (moved.words) {
        for (auto& word : *moved.words) {
            word.start += offset;
            word.end += offset;
        }
    }
    return moved;
}

std::vector<std::string> TranscriptionUtilities::segmentLines(const std::vector<TranscriptionSegment>& segments,
                                                              bool withTimestamps) {
    std::vector<std::string> lines;
    for (const auto& segment : segments) {
        if (!withTimestamps) {
            lines.push_back(segment.text);
            continue;
        }
        // Room for even the largest floats: 43 characters each with sign and decimals, 8 for the
        // frame and the terminator make 95.
        char times[96];
        std::snprintf(times, sizeof times, "[%.2f --> %.2f] ", segment.start, segment.end);
        lines.push_back(times + segment.text);
    }
    return lines;
}

// Works scalar by scalar, then trims: " Well-Known," becomes "well known".
std::string TranscriptionUtilities::normalizedForComparison(const std::string& text) {
    std::u32string scalars;
    for (char32_t c : utf8::toScalars(text)) {
        c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
        // Has to come before the punctuation test, since the hyphen is punctuation too and
        // "well-known" would otherwise become "wellknown".
        if (c == U'-') c = U' ';
        // Drops apostrophes as well, so "don't" becomes "dont"; symbols such as "$" or "+" are not
        // punctuation in Unicode and stay.
        if (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) continue;
        // Checks against the last scalar kept, so "a - b" gives "a b". Only the plain blank
        // collapses; tabs and other white space inside the text stay.
        if (c == U' ' && !scalars.empty() && scalars.back() == U' ') continue;
        scalars.push_back(c);
    }
    auto isSpace = [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; };
    const auto first = std::find_if_not(scalars.begin(), scalars.end(), isSpace);
    // The backward search ends at `first`, so a text of nothing but white space gives an empty
    // range instead of crossing over.
    const auto last = std::find_if_not(scalars.rbegin(), std::make_reverse_iterator(first), isSpace).base();
    return utf8::fromScalars(std::u32string(first, last));
}

// Two words made only of punctuation, such as "," and ".", both normalize to nothing and so match.
bool TranscriptionUtilities::wordsMatch(const std::string& first, const std::string& second) {
    return normalizedForComparison(first) == normalizedForComparison(second);
}

namespace {

// Stops at the first difference: a b c d against a b x d gives 2, and the later d does not count.
// The result never exceeds either size, so callers can use it as an offset into the second list.
// Timings play no part.
std::size_t matchingRun(const std::vector<WordTiming>& first, const std::vector<WordTiming>& second) {
    std::size_t i = 0;
    while (i < first.size() && i < second.size() && TranscriptionUtilities::wordsMatch(first[i].word, second[i].word)) ++i;
    return i;
}

} // namespace

std::vector<WordTiming> TranscriptionUtilities::commonWordPrefix(const std::vector<WordTiming>& first,
                                                                 const std::vector<WordTiming>& second) {
    return {second.begin(), second.begin() + static_cast<std::ptrdiff_t>(matchingRun(first, second))};
}

std::vector<WordTiming> TranscriptionUtilities::wordsAfterCommonPrefix(const std::vector<WordTiming>& first,
                                                                       const std::vector<WordTiming>& second) {
    return {second.begin() + static_cast<std::ptrdiff_t>(matchingRun(first, second)), second.end()};
}

TranscriptionResult TranscriptionUtilities::mergeTranscriptionResults(
    const std::vector<std::shared_ptr<const TranscriptionResult>>& results, const std::optional<std::vector<WordTiming>>& confirmedWords) {
    std::string text;
    if (confirmedWords) {
        // Words are joined as they stand, so blanks between them must be part of the word texts. A
        // list that is present but empty gives an empty text.
        for (const auto& word : *confirmedWords) text += word.word;
    } else {
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (i) text += " ";
            if (results[i]) text += results[i]->text();
        }
    }

    std::vector<TranscriptionTimings> timings;
    std::vector<TranscriptionSegment> segments;
    std::optional<std::string> language;
    for (const auto& result : results) {
        if (!result) continue;
        if (!language) language = result->language();
        timings.push_back(result->timings());
        // Ids run on across results, so every merged segment has its own.
        for (auto segment : result->segments()) {
            segment.id = static_cast<int64_t>(segments.size());
            segments.push_back(std::move(segment));
        }
    }

    TranscriptionTimings merged;
// Sums and maxima must start from 0, whatever the default constructor sets.
#define AURALEX_ZERO_TIMING(field) merged.field = 0;
    AURALEX_TRANSCRIPTION_TIMINGS_FIELDS(AURALEX_ZERO_TIMING)
#undef AURALEX_ZERO_TIMING
    if (!timings.empty()) {
        // Starts the minimum search from a real value; from the 0 set above, no later positive
        // time could win. Without results both stay 0.
        merged.pipelineStart = timings.front().pipelineStart;
        merged.firstTokenTime = timings.front().firstTokenTime;
    }
    double fullPipelineSum = 0, spanEnd = 0;
    bool first = true;
    for (const auto& t : timings) {
        merged.pipelineStart = std::min(merged.pipelineStart, t.pipelineStart);
        merged.firstTokenTime = std::min(merged.firstTokenTime, t.firstTokenTime);
        for (double TranscriptionTimings::*largest : {&TranscriptionTimings::modelLoading, &TranscriptionTimings::prewarmLoadTime,
                                                      &TranscriptionTimings::encoderLoadTime, &TranscriptionTimings::decoderLoadTime,
                                                      &TranscriptionTimings::tokenizerLoadTime}) {
            // Load times take the largest value instead of adding up: 2 s and 3 s give 3 s.
            merged.*largest = std::max(merged.*largest, t.*largest);
        }
        for (double TranscriptionTimings::*sum :
             {&TranscriptionTimings::inputAudioSeconds, &TranscriptionTimings::audioLoading, &TranscriptionTimings::audioProcessing,
              &TranscriptionTimings::logmels, &TranscriptionTimings::encoding, &TranscriptionTimings::prefill,
              &TranscriptionTimings::decodingInit, &TranscriptionTimings::decodingLoop, &TranscriptionTimings::decodingPredictions,
              &TranscriptionTimings::decodingFiltering, &TranscriptionTimings::decodingSampling, &TranscriptionTimings::decodingFallback,
              &TranscriptionTimings::decodingWindowing, &TranscriptionTimings::decodingKvCaching,
              &TranscriptionTimings::decodingWordTimestamps, &TranscriptionTimings::decodingNonPrediction,
              &TranscriptionTimings::totalAudioProcessingRuns, &TranscriptionTimings::totalLogmelRuns,
              &TranscriptionTimings::totalEncodingRuns, &TranscriptionTimings::totalDecodingLoops,
              &TranscriptionTimings::totalKVUpdateRuns, &TranscriptionTimings::totalTimestampAlignmentRuns,
              &TranscriptionTimings::totalDecodingFallbacks, &TranscriptionTimings::totalDecodingWindows}) {
            merged.*sum += t.*sum;
        }
        fullPipelineSum += t.fullPipeline;
        // The first result sets the end outright; later ones can only move it back in time order
        // if they finish later.
        spanEnd = first ? t.pipelineStart + t.fullPipeline : std::max(spanEnd, t.pipelineStart + t.fullPipeline);
        first = false;
    }
    if (!timings.empty()) {
        const double span = spanEnd - merged.pipelineStart;
        // The smaller of the two leaves out idle gaps and counts overlaps once. Runs of 10 s
        // starting at 0 and 100 give 20 (span 110); starting at 0 and 5 they give 15 (sum 20).
        merged.fullPipeline = fullPipelineSum < span ? fullPipelineSum : span;
    }
    return TranscriptionResult(text, segments, language.value_or(std::string(Constants::fallbackLanguageCode)), merged, std::nullopt);
}

} // namespace auralex
