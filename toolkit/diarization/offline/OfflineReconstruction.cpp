/*
 * Lays the speaker weights of overlapping windows onto one frame grid and reads speaker segments
 * off it. reconstruct sums the weights per grid frame and cluster, estimates how many speakers
 * talk in each frame, then walks the grid in time order, opening and closing one run per cluster.
 * Closed runs pass through emitSegment, mergeSegments and filterSegments, which may hand over to
 * makeExclusive. Merging comes before filtering so that short pieces of one speaker can join up
 * before the minimum length is applied. Times are doubles on the grid and become floats once
 * stored in a segment.
 */
#include "toolkit/diarization/offline/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sonexa {

namespace {

// The argument order matters for NaN: std::max(0.0, NaN) compares false and yields 0.0, so an
// undefined score becomes 0 instead of spreading.
float clamp01(double value) { return static_cast<float>(std::min(1.0, std::max(0.0, value))); }

// A run of frames in which one cluster is active.
struct Accumulator {
    // scoreSum adds one mean weight per frame, so dividing by frameCount gives the segment
    // quality. end is read only for runs still open when the grid ends; the others close at the
    // start of the first inactive frame.
    double start = 0, end = 0, scoreSum = 0;
    std::int64_t frameCount = 0;
};

} // namespace

// Appends one finished run as a segment. Cluster indexes start at 0 and speaker ids at 1, so
// cluster 0 becomes "S1". Quality is the mean score per frame, or 0 without frames.
void OfflineReconstruction::emitSegment(std::vector<TimedSpeakerSegment>& out, std::int64_t cluster, double start,
                                        double end, double scoreSum, std::int64_t frameCount,
                                        const std::vector<std::vector<double>>& centroids) {
    // Written as a negation so that NaN times are dropped together with empty and reversed spans.
    if (!(start < end)) return;
    const float quality = clamp01(frameCount > 0 ? scoreSum / static_cast<double>(frameCount) : 0.0);
    std::vector<float> embedding;
    // A cluster without a centroid gets zeros of the same length as the others, which keeps
    // embeddings comparable in size. With no centroids at all the embedding stays empty.
    if (cluster >= 0 && static_cast<std::size_t>(cluster) < centroids.size())
        embedding.assign(centroids[static_cast<std::size_t>(cluster)].begin(),
                         centroids[static_cast<std::size_t>(cluster)].end());
    else if (!centroids.empty())
        embedding.assign(centroids.front().size(), 0.0f);
    out.emplace_back("S" + std::to_string(cluster + 1), std::move(embedding), static_cast<float>(start),
                     static_cast<float>(end), quality);
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::reconstruct(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& assignments,
    const std::vector<std::vector<double>>& centroids) const {
    const double frameDuration = segmentation.frameDuration;
    // The negated test also turns away a NaN frame duration, which is a divisor further down.
    if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(frameDuration > 0)) return {};
    const auto numChunks = static_cast<std::size_t>(segmentation.numChunks);
    const auto numFrames = static_cast<std::size_t>(segmentation.numFrames);
    // At least one cluster column exists even without centroids, so speech assigned to cluster 0
    // can still produce segments.
    const std::size_t clusters = std::max<std::size_t>(1, centroids.size());

    // A window whose offset is not a finite number is placed where its index puts it, as the
    // embedding stage does, instead of reaching an integer conversion with it.
    auto offset = [&](std::size_t w) {
        if (w < segmentation.chunkOffsets.size() && std::isfinite(segmentation.chunkOffsets[w]))
            return segmentation.chunkOffsets[w];
        return config_.segmentation.windowDurationSeconds * static_cast<double>(w);
    };
    double end = 0;
    // The grid reaches the latest window end, not simply the last window's. With 0.5 s frames, 4
    // frames per window and offsets 0 and 1, the end is 3 s and the grid has 6 frames.
    for (std::size_t w = 0; w < numChunks; ++w)
        end = std::max(end, offset(w) + frameDuration * static_cast<double>(numFrames));
    const double gridFrames = std::ceil(end / frameDuration);
    // Has to precede the cast, because converting a double that does not fit the integer type is
    // undefined. The limit also bounds the size of the arrays allocated below.
    if (!std::isfinite(gridFrames) || gridFrames > 1e9) {
        logger_.error("Reconstruction timeline of " + std::to_string(end) + " s cannot be laid out on frames");
        return {};
    }
    // One frame is the minimum, since frames - 1 below would wrap around at zero.
    const auto frames = static_cast<std::size_t>(std::max(1.0, gridFrames));

    // Flattened tables: frame g and cluster k sit at g * clusters + k. activityCounts counts only
    // windows in which the cluster had a positive weight, while windowFrames counts every window
    // frame that lands on g.
    std::vector<double> activity(frames * clusters, 0.0), activityCounts(frames * clusters, 0.0);
    std::vector<double> speakerSum(frames, 0.0), windowFrames(frames, 0.0);
    std::vector<double> best(clusters);
    for (std::size_t w = 0; w < numChunks && w < segmentation.speakerWeights.size(); ++w) {
        const auto& weights = segmentation.speakerWeights[w];
        if (weights.empty()) continue;
        std::vector<std::int64_t> missing;
        const std::vector<std::int64_t>* labels = &missing;
        // A window without assignments gets -2 for each speaker: it adds nothing to a cluster but
        // still counts towards the number of speakers.
        if (w < assignments.size())
            labels = &assignments[w];
        else
            missing.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers)), -2);
        const double start = offset(w);
        for (std::size_t i = 0; i < weights.size(); ++i) {
            // Snaps to the nearest grid frame: offset 1.2 s, frame duration 0.5 s and i = 1 give
            // 1.7 / 0.5 = 3.4, so frame 3.
            const double position = std::round((start + frameDuration * static_cast<double>(i)) / frameDuration);
            // Clamped while still a double, so a negative or too large position lands on the first
            // or last frame instead of reaching the cast out of range.
            const auto g = static_cast<std::size_t>(std::min(static_cast<double>(frames - 1), std::max(0.0, position)));
            const auto& row = weights[i];
            std::fill(best.begin(), best.end(), 0.0);
            const std::size_t speakers = std::min(labels->size(), row.size());
            for (std::size_t s = 0; s < speakers; ++s) {
                const std::int64_t k = (*labels)[s];
                if (k < 0 || static_cast<std::size_t>(k) >= clusters) continue;
                // Two local speakers mapped to one cluster count once, with the stronger weight:
                // 0.4 and 0.9 give 0.9, not 1.3.
                best[static_cast<std::size_t>(k)] = std::max(best[static_cast<std::size_t>(k)], static_cast<double>(row[s]));
            }
            double sum = 0;
            // Sums over the whole row, including speakers without a cluster, so the speaker count
            // does not depend on how the clustering went.
            for (const float v : row) sum += v;
            speakerSum[g] += sum;
            windowFrames[g] += 1;
            for (std::size_t k = 0; k < clusters; ++k)
                if (best[k] > 0) {
                    activity[g * clusters + k] += best[k];
                    activityCounts[g * clusters + k] += 1;
                }
        }
    }

    const std::int64_t maxCount =
        std::min<std::int64_t>(segmentation.numSpeakers, static_cast<std::int64_t>(clusters));
    std::vector<std::int64_t> count(frames, 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t g = 0; g < frames; ++g) {
        // Frames that no window reached keep a count of 0 and stay out of the histogram.
        if (windowFrames[g] <= 0) continue;
        // The mean number of speakers over the windows covering the frame: a sum of 5 over 3
        // windows gives 2, while a tie such as 1 over 2 windows gives 0.
        const double estimate = std::nearbyint(speakerSum[g] / windowFrames[g]); // ties to even
        count[g] = std::clamp<std::int64_t>(static_cast<std::int64_t>(estimate), 0, std::max<std::int64_t>(0, maxCount));
        ++histogram[count[g]];
    }
    if (!histogram.empty()) {
        std::string line = "Speaker-count histogram ";
        bool first = true;
        for (const auto& [value, framesWithValue] : histogram) {
            line += (first ? "" : ", ") + std::to_string(value) + ":" + std::to_string(framesWithValue);
            first = false;
        }
        logger_.debug(line);
    }

    std::vector<TimedSpeakerSegment> segments;
    std::map<std::int64_t, Accumulator> open;
    std::vector<std::size_t> order(clusters);
    std::vector<char> activeNow(clusters);
    for (std::size_t g = 0; g < frames; ++g) {
        const double t = frameDuration * static_cast<double>(g);
        std::fill(activeNow.begin(), activeNow.end(), 0);
        if (count[g] > 0) {
            std::iota(order.begin(), order.end(), 0);
            // Ranks by summed weight, not by mean, so a cluster heard in more windows wins over
            // one heard in fewer at equal strength. The stable sort on freshly numbered indexes
            // settles ties in favour of the lower cluster.
            std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
                return activity[g * clusters + x] > activity[g * clusters + y];
            });
            const auto keep = std::min<std::size_t>(static_cast<std::size_t>(count[g]), clusters);
            for (std::size_t i = 0; i < keep; ++i) activeNow[order[i]] = 1;
        }
        // Ended runs are closed before new ones open. erase already returns the next iterator, so
        // the loop advances only in the other branch. Keys come from k below and therefore index
        // activeNow within bounds.
        for (auto it = open.begin(); it != open.end();) {
            if (!activeNow[static_cast<std::size_t>(it->first)]) {
                emitSegment(segments, it->first, it->second.start, t, it->second.scoreSum, it->second.frameCount, centroids);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        for (std::size_t k = 0; k < clusters; ++k) {
            if (!activeNow[k]) continue;
            // A kept cluster may have no weight in this frame when the count stems from speakers
            // without a cluster; the test avoids dividing by zero.
            const double mean = activityCounts[g * clusters + k] > 0
                                    ? activity[g * clusters + k] / activityCounts[g * clusters + k]
                                    : 0.0;
            auto found = open.find(static_cast<std::int64_t>(k));
            if (found != open.end()) {
                found->second.end = t + frameDuration;
                found->second.scoreSum += mean;
                ++found->second.frameCount;
            } else {
                open.emplace(static_cast<std::int64_t>(k), Accumulator{t, t + frameDuration, mean, 1});
            }
        }
    }
    // Runs lasting until the final grid frame never meet an inactive one, so they are closed here
    // with their own end.
    for (const auto& [cluster, run] : open) emitSegment(segments, cluster, run.start, run.end, run.scoreSum, run.frameCount, centroids);

    const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return filterSegments(mergeSegments(std::move(segments), gap));
}

// Joins neighbours in start order when they share a speaker and the pause is at most gap. Another
// speaker's segment starting in between prevents the join, because only current is compared with
// next.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gap) {
    if (segments.empty()) return {};
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    std::vector<TimedSpeakerSegment> out;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const TimedSpeakerSegment& next = segments[i];
        // Negative for overlapping segments, which therefore pass the gap test as well.
        const double between = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (next.speakerId == current.speakerId && between <= gap) {
            const double d1 = static_cast<double>(current.endTimeSeconds) - current.startTimeSeconds;
            const double d2 = static_cast<double>(next.endTimeSeconds) - next.startTimeSeconds;
            // Weighted by duration: 2 s at 0.9 and 1 s at 0.6 give (1.8 + 0.6) / 3 = 0.8. The
            // plain mean covers pairs without length, where the division would fail.
            const double quality = d1 + d2 <= 0 ? (static_cast<double>(current.qualityScore) + next.qualityScore) / 2
                                                : (d1 * current.qualityScore + d2 * next.qualityScore) / (d1 + d2);
            // Keeps the first segment's embedding. The later of both ends is taken since next may
            // lie wholly inside current.
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds), clamp01(quality));
        } else {
            out.push_back(current);
            current = next;
        }
    }
    out.push_back(current);
    return out;
}

// Keeps segments at least as long as the larger of the two configured minimums. Sorting again
// makes the method independent of its caller's order, which makeExclusive relies on.
std::vector<TimedSpeakerSegment> OfflineReconstruction::filterSegments(std::vector<TimedSpeakerSegment> segments) const {
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments)
        if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
    return config_.postProcessing.exclusiveSegments ? makeExclusive(kept) : kept;
}

// Gives contested time to the segment that starts first. Input must be sorted by start; kept
// segments then have rising ends, so comparing with the last one is enough.
std::vector<TimedSpeakerSegment> OfflineReconstruction::makeExclusive(const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> out;
    for (const auto& segment : segments) {
        const float start = out.empty() ? segment.startTimeSeconds : std::max(segment.startTimeSeconds, out.back().endTimeSeconds);
        const float end = segment.endTimeSeconds;
        // The minimum applies to what is left after trimming, so a segment that passed the filter
        // can still drop out here.
        if (!(start < end) || end - start < minimum) continue;
        const float length = segment.endTimeSeconds - segment.startTimeSeconds;
        // Quality shrinks with the share that survives: 2 to 6 s at 0.8, trimmed to start at 3 s,
        // keeps 3/4 of its length and scores 0.6.
        const float factor = length <= 0 ? 1.0f : (end - start) / length;
        const float quality = std::max(0.0f, std::min(1.0f, factor * segment.qualityScore));
        out.emplace_back(segment.speakerId, segment.embedding, start, end, quality);
    }
    return out;
}

// Segments count equally, whatever their duration. A speaker's first segment fixes the vector
// length; surplus values in later ones are ignored.
std::map<std::string, std::vector<float>> OfflineReconstruction::speakerEmbeddings(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::vector<float>> sums;
    std::map<std::string, int> counts;
    for (const auto& segment : segments) {
        auto [it, inserted] = sums.emplace(segment.speakerId, segment.embedding);
        if (!inserted)
            for (std::size_t i = 0; i < it->second.size() && i < segment.embedding.size(); ++i)
                it->second[i] += segment.embedding[i];
        ++counts[segment.speakerId];
    }
    for (auto& [speaker, sum] : sums) {
        // The count is at least 1, because each key in sums was counted in the same loop pass that
        // created it.
        const float scale = 1.0f / static_cast<float>(counts[speaker]);
        for (float& v : sum) v *= scale;
    }
    return sums;
}

} // namespace sonexa
