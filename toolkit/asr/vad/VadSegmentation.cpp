// Batch segmentation: speech regions of a whole recording from the detector's chunk probabilities.

#include <algorithm>
#include <limits>
#include <optional>

#include "toolkit/asr/vad/VadManager.h"

namespace sonexa {

namespace {

using Pair = std::pair<std::int64_t, std::int64_t>;

// A silence inside the current speech region, a possible place to split it.
struct CandidateSilence {
    // Sample position of the first quiet chunk, a multiple of the chunk size.
    std::int64_t start = 0;
    std::int64_t duration = 0; // to the chunk where speech resumed
    // Lowest chunk probability seen in this silence, compared with the split threshold when a
    // region has to be cut.
    float minProbability = 0;
};

// The candidate an overlong region is split at: the longest among those quiet enough (earliest of
// equals), else the longest or the most recent one as configured.
std::optional<CandidateSilence> splitCandidate(const std::vector<CandidateSilence>& candidates,
                                               const VadSegmentationConfig& config) {
    // With nothing to choose from, the caller cuts at the current chunk instead.
    if (candidates.empty()) return std::nullopt;
    const auto longest = [](auto begin, auto end, auto accept) {
        std::optional<CandidateSilence> best;
        for (auto it = begin; it != end; ++it)
            if (accept(*it) && (!best || it->duration > best->duration)) best = *it;
        return best;
    };
    // The lowest probability is what is tested, so one quiet enough chunk qualifies the whole
    // silence.
    const auto quiet = longest(candidates.begin(), candidates.end(), [&](const CandidateSilence& c) {
        return c.minProbability <= config.silenceThresholdForSplit;
    });
    if (quiet) return quiet;
    if (config.useMaxPossibleSilenceAtMaxSpeech)
        return longest(candidates.begin(), candidates.end(), [](const CandidateSilence&) { return true; });
    // Candidates are appended in time order, so the last one is the most recent.
    return candidates.back();
}

// Widens each region by the padding without letting neighbours overlap, then clips to the
// recording. Each pass moves both sides of one gap, and neither side has been touched by an
// earlier pass, so the gap is measured on unpadded positions.
std::vector<Pair> padded(std::vector<Pair> pairs, std::int64_t padding, std::int64_t total) {
    if (pairs.empty()) return pairs;
    pairs.front().first = std::max<std::int64_t>(pairs.front().first - padding, 0);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (k + 1 < pairs.size()) {
            // With padding 1600, a region ending at 10000 and the next starting at 12000 leave a
            // gap of 2000, less than 3200, so both grow by 1000 and meet at 11000. Regions that
            // already touch have gap 0 and do not grow towards each other.
            const std::int64_t gap = pairs[k + 1].first - pairs[k].second;
            // A gap too narrow for both paddings is shared half and half.
            const std::int64_t grow = gap < 2 * padding ? gap / 2 : padding;
            pairs[k].second = std::min(pairs[k].second + grow, total);
            pairs[k + 1].first = std::max<std::int64_t>(pairs[k + 1].first - grow, 0);
        } else {
            pairs[k].second = std::min(pairs[k].second + padding, total);
        }
    }
    // Regions that clipping leaves empty, such as one starting at or beyond the total, are
    // dropped.
    std::vector<Pair> kept;
    for (auto [start, end] : pairs) {
        start = std::max<std::int64_t>(std::min(start, total), 0);
        end = std::max(std::min(end, total), start);
        if (start < end) kept.emplace_back(start, end);
    }
    return kept;
}

} // namespace

// Walks the chunks with two thresholds. A chunk at or above the speech threshold opens a region;
// inside one, chunks below the silence threshold open or extend a silence, and values between the
// two leave things as they are. A region ends when a silence lasts long enough, when it exceeds
// the maximum length, or at the end of the audio.
std::vector<Pair> VadManager::buildSpeechSegments(std::span<const float> probabilities, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config, float threshold) {
    if (probabilities.empty()) return {};
    const std::int64_t minSpeech = vadDurationSamples(config.minSpeechDuration);
    const std::int64_t padding = vadDurationSamples(config.speechPadding);
    const std::int64_t minSilence = vadDurationSamples(config.minSilenceDuration);
    const std::int64_t minCandidate = vadDurationSamples(config.minSilenceAtMaxSpeech);
    // Room is left for the padding and one chunk; infinity (and NaN) mean no limit.
    std::optional<std::int64_t> maxSpeech;
    // A maximum of 224000 samples with padding 1600 becomes 224000 - 4096 - 3200 = 216704. A
    // maximum too small for these deductions becomes 0, and the region is then cut at its second
    // chunk.
    if (config.maxSpeechDuration < std::numeric_limits<double>::infinity())
        maxSpeech = std::max<std::int64_t>(vadDurationSamples(config.maxSpeechDuration) - chunkSize - 2 * padding, 0);
    const float silenceThreshold = config.effectiveNegativeThreshold(threshold);

    std::vector<Pair> pairs;
    const auto emit = [&](std::int64_t start, std::int64_t end) {
        // The minimum length is tested before the end is clipped to the recording and before
        // padding is added, so padding cannot rescue a region that is too short.
        if (start < end && end - start >= minSpeech) pairs.emplace_back(start, std::min(end, totalSamples));
    };
    bool triggered = false;
    std::int64_t speechStart = 0;
    // The open silence, if any: where it began and its lowest probability.
    bool silenceOpen = false;
    std::int64_t silenceStart = 0;
    float silenceMin = 0;
    std::vector<CandidateSilence> candidates;

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        // Positions are chunk starts, so a silence has length 0 at its first chunk and 4096 at the
        // next.
        const std::int64_t x = static_cast<std::int64_t>(i) * chunkSize;
        const float p = probabilities[i];
        if (p >= threshold) {
            if (silenceOpen) {
                // Speech has resumed, so the silence closes without ending the region. It is
                // remembered as a place to split if it was long enough.
                if (x - silenceStart > minCandidate) candidates.push_back({silenceStart, x - silenceStart, silenceMin});
                silenceOpen = false;
            }
            if (!triggered) {
                triggered = true;
                speechStart = x;
                continue;
            }
        } else if (!triggered) {
            continue;
        }

        // Tested before the silence handling, so quiet chunks can trigger the cut too. A silence
        // still open at this point is not among the candidates, which are recorded when speech
        // resumes.
        if (maxSpeech && x - speechStart > *maxSpeech) {
            const auto candidate = splitCandidate(candidates, config);
            // Cutting at the start of the silence keeps it out of the finished piece.
            const std::int64_t cut = candidate ? candidate->start : x;
            emit(speechStart, cut);
            candidates.clear();
            // Drops the silence in progress; if this chunk is itself quiet and the region goes on,
            // a new one opens here further down.
            silenceOpen = false;
            // With speech from 0, the limit 216704 and a silence at 81920 lasting 8192, the chunk
            // at 217088 triggers the cut: the first piece ends at 81920 and the next starts at
            // 90112. If the silence ended exactly at this chunk, the branches below take over.
            if (candidate && candidate->start + candidate->duration < x) {
                // The speech goes on where the chosen silence ended.
                speechStart = candidate->start + candidate->duration;
                // A quiet chunk falls through so that it can open a silence in the continued
                // region.
                if (!(p < silenceThreshold)) continue;
            } else if (p >= silenceThreshold) {
                // Still speech: it goes on from the cut. Starting over only at the next speech
                // chunk would leave this chunk's audio out of every region.
                speechStart = x;
                continue;
            } else {
                // A quiet chunk with no resumed speech before it closes the region; the next chunk
                // at or above the speech threshold opens another.
                triggered = false;
                continue;
            }
        }

        // Values between the thresholds neither close an open silence nor change its minimum, but
        // the time they take still counts towards its length.
        if (p >= silenceThreshold) continue;
        if (!silenceOpen) {
            silenceOpen = true;
            silenceStart = x;
            silenceMin = p;
        } else {
            silenceMin = std::min(silenceMin, p);
        }
        // With a minimum silence of 12000, quiet chunks measure 0, 4096, 8192 and 12288, so the
        // fourth ends the region. The region ends where the silence began, not here.
        if (x - silenceStart >= minSilence) {
            emit(speechStart, silenceStart);
            triggered = false;
            silenceOpen = false;
            candidates.clear();
        }
    }
    // Speech still open at the end runs to the last sample, including a trailing silence too short
    // to have closed it.
    if (triggered) emit(speechStart, totalSamples);
    return padded(std::move(pairs), padding, totalSamples);
}

std::vector<VadSegment> VadManager::segmentSpeechFromResults(const std::vector<VadResult>& results,
                                                             std::int64_t totalSamples,
                                                             const VadSegmentationConfig& config) const {
    if (results.empty() || totalSamples < 1) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const VadResult& result : results) probabilities.push_back(result.probability);
    const float threshold = config.thresholds(config_.defaultThreshold).speech;
    std::vector<VadSegment> segments;
    for (const auto& [start, end] : buildSpeechSegments(probabilities, totalSamples, config, threshold)) {
        const std::int64_t from = std::max<std::int64_t>(0, std::min(start, totalSamples));
        const std::int64_t to = std::max(from, std::min(end, totalSamples));
        // Sample 40960 becomes 40960 / 16000 = 2.56 seconds.
        segments.push_back({double(from) / sampleRate, double(to) / sampleRate});
    }
    return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config,
                                                  const std::stop_token& stop) {
    const std::vector<VadResult> results = processAudio(samples, stop);
    // The real sample count is passed because the last chunk may be padded: 10000 samples make
    // three chunks spanning 12288, yet no region may end after 10000.
    return segmentSpeechFromResults(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config,
                                                               const std::stop_token& stop) {
    return extractSegmentAudio(segmentSpeech(samples, config, stop), samples);
}

std::vector<std::vector<float>> VadManager::extractSegmentAudio(const std::vector<VadSegment>& segments,
                                                                std::span<const float> samples) {
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> slices;
    slices.reserve(segments.size());
    for (const VadSegment& segment : segments) {
        // Saturating conversions: a non-finite time clamps to an end of the audio instead of
        // overflowing.
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
        // The lower bound is the clamped start, so a segment whose end precedes its start gives an
        // empty slice. Each segment yields one slice, which keeps the two lists aligned by index.
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, count);
        slices.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return slices;
}

} // namespace sonexa
