/*
 * Feeds hand-made window weights and cluster labels to the offline reconstruction and checks the
 * timed speaker segments that come back. window() and activate() paint runs of frames for three
 * local speakers, output() packs the windows into a SegmentationOutput, and reconstruct() takes
 * that with one row of labels per window and the centroids. The last two tests skip the windows
 * and hand finished segments straight to makeExclusive, mergeSegments and speakerEmbeddings.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/offline/OfflineReconstruction.h"

using namespace sonexa;
using Rows = std::vector<std::vector<double>>;

namespace {

// Seconds per frame, from which the expected times follow: frame 50 starts at 1 s, and a window of
// 400 frames lasts 8 s.
constexpr double kFrame = 0.02;

// One window of `frames` frames at `offset`, with local speaker s active on the given frame ranges.
struct Window {
    double offset = 0;
    // Indexed by frame first and local speaker second, the layout output() hands on unchanged.
    std::vector<std::vector<float>> weights;
};

Window window(double offset, std::size_t frames) { return {offset, std::vector<std::vector<float>>(frames, std::vector<float>(3, 0.0f))}; }

// Both ends are inclusive, so 0 to 29 is 30 frames or 0.6 s. `last` must be below the window's
// frame count, since the index is not checked.
void activate(Window& w, std::size_t speaker, std::size_t first, std::size_t last) {
    for (std::size_t f = first; f <= last; ++f) w.weights[f][speaker] = 1.0f;
}

SegmentationOutput output(const std::vector<Window>& windows) {
    SegmentationOutput out;
    out.numChunks = static_cast<std::int64_t>(windows.size());
    // The frame count comes from the first window alone, so windows given together need the same
    // length.
    out.numFrames = windows.empty() ? 0 : static_cast<std::int64_t>(windows.front().weights.size());
    out.numSpeakers = 3;
    out.frameDuration = kFrame;
    for (const auto& w : windows) {
        out.speakerWeights.push_back(w.weights);
        out.chunkOffsets.push_back(w.offset);
    }
    return out;
}

// Row k is the centroid of cluster k, which the segments report as speaker "S" plus k + 1 and
// whose row they carry as their embedding.
const Rows kCentroids{{1, 0}, {0, 1}, {1, 1}};

} // namespace

TEST(OfflineReconstructionTest, MergesCloseRunsBeforeDroppingShortOnes) {
    Window w = window(0, 400);
    activate(w, 0, 0, 29);    // 0.6 s
    activate(w, 0, 34, 63);   // 0.6 s after a gap of 0.08 s
    activate(w, 1, 150, 194); // a lone 0.9-s run
    activate(w, 2, 250, 349); // 2 s
    const auto segments = OfflineReconstruction(OfflineDiarizerConfig()).reconstruct(output({w}), {{0, 1, 2}}, kCentroids);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].speakerId, "S1");
    EXPECT_NEAR(segments[0].startTimeSeconds, 0.0, 1e-6);
    // Frames 0 to 63 are joined over the gap: 64 * 0.02 = 1.28 s. Each half lasts 0.6 s, less than
    // the 0.9-s run that is dropped, so dropping before merging would lose S1 altogether.
    EXPECT_NEAR(segments[0].endTimeSeconds, 1.28, 1e-5);
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{1, 0}));
    EXPECT_EQ(segments[1].speakerId, "S3");
    // Frames 250 to 349 run from 250 * 0.02 = 5 s to 350 * 0.02 = 7 s: the end is where the last
    // frame stops, not where it starts.
    EXPECT_NEAR(segments[1].startTimeSeconds, 5.0, 1e-5);
    EXPECT_NEAR(segments[1].endTimeSeconds, 7.0, 1e-5);
    EXPECT_FLOAT_EQ(segments[1].qualityScore, 1.0f);
}

TEST(OfflineReconstructionTest, UnlabelledSpeakersStillCountAndPickClustersInOrder) {
    Window w = window(0, 100);
    activate(w, 0, 0, 99);
    activate(w, 1, 0, 99);
    const auto segments = OfflineReconstruction(OfflineDiarizerConfig()).reconstruct(output({w}), {{-2, -2, -2}}, kCentroids);
    // Two speakers counted, no cluster active: clusters 0 and 1 by order, quality 0; exclusivity
    // then leaves only the first.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speakerId, "S1");
    EXPECT_EQ(segments[0].qualityScore, 0.0f);

    OfflineDiarizerConfig overlapping;
    overlapping.postProcessing.exclusiveSegments = false;
    // The label list is empty here, which must act like a row of -2: the speakers are still
    // counted from the weights.
    const auto both = OfflineReconstruction(overlapping).reconstruct(output({w}), {}, kCentroids);
    ASSERT_EQ(both.size(), 2u);
    // Both segments cover the same time, so their order is left open; the one that isn't S1 must
    // be S2.
    EXPECT_EQ(both[0].speakerId == "S1" ? both[1].speakerId : both[0].speakerId, "S2");
}

TEST(OfflineReconstructionTest, ClustersSeenByMoreWindowsWinTheFrame) {
    std::vector<Window> windows;
    std::vector<std::vector<std::int64_t>> labels;
    for (int i = 0; i < 5; ++i) {
        // All five windows start at 0 and overlap completely, so each frame gathers votes from all
        // of them.
        Window w = window(0, 100);
        activate(w, 0, 0, 99);
        if (i < 2) activate(w, 1, 0, 99);
        windows.push_back(w);
        // Local speaker 0 goes to cluster 1 and speaker 1 to cluster 0. That gives cluster 1 five
        // votes and cluster 0 two, so picking the lowest index instead of the most votes would
        // answer S1.
        labels.push_back({1, 0, -2});
    }
    // 7 speaker weights over 5 window frames: one speaker; cluster 1 is in all five windows.
    const auto segments = OfflineReconstruction(OfflineDiarizerConfig()).reconstruct(output(windows), labels, kCentroids);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speakerId, "S2");
    EXPECT_NEAR(segments[0].endTimeSeconds, 2.0, 1e-5);
}

TEST(OfflineReconstructionTest, DegenerateAndNonFiniteInput) {
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
    EXPECT_TRUE(reconstruction.reconstruct(SegmentationOutput{}, {}, kCentroids).empty());
    Window w = window(0, 100);
    activate(w, 0, 0, 99);
    auto bad = output({w});
    // Without a usable frame duration no frame can be placed in time, so the result is empty even
    // though the weights and labels are good.
    bad.frameDuration = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(reconstruction.reconstruct(bad, {{0, -2, -2}}, kCentroids).empty());

    // A window offset that is not finite is placed by its index instead of breaking the timeline.
    Window second = window(0, 100);
    activate(second, 0, 0, 99);
    auto shifted = output({w, second});
    shifted.chunkOffsets[1] = std::numeric_limits<double>::infinity();
    OfflineDiarizerConfig config;
    // The second window has index 1, so it is placed at 1 * 3.0 = 3 s, and its 100 frames end at 5
    // s.
    config.segmentation.windowDurationSeconds = 3.0;
    const auto segments = OfflineReconstruction(config).reconstruct(shifted, {{0, -2, -2}, {1, -2, -2}}, kCentroids);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].speakerId, "S2");
    EXPECT_NEAR(segments[1].startTimeSeconds, 3.0, 1e-5);
    EXPECT_NEAR(segments[1].endTimeSeconds, 5.0, 1e-5);
}

TEST(OfflineReconstructionTest, ExclusivityCutsLaterSegments) {
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
    const std::vector<TimedSpeakerSegment> segments{{"S1", {1}, 0, 4, 1.0f}, {"S2", {2}, 2, 6, 0.8f}, {"S3", {3}, 2.5f, 3.5f, 1.0f}};
    // S3 lies wholly inside S1 and disappears. S2 loses 2 to 4 s and keeps half of its length,
    // which scales its quality from 0.8 to 0.4.
    const auto exclusive = reconstruction.makeExclusive(segments);
    ASSERT_EQ(exclusive.size(), 2u);
    EXPECT_EQ(exclusive[1].speakerId, "S2");
    EXPECT_EQ(exclusive[1].startTimeSeconds, 4.0f);
    EXPECT_FLOAT_EQ(exclusive[1].qualityScore, 0.4f);

    const auto merged = OfflineReconstruction::mergeSegments(
        {{"S1", {1}, 0, 1, 1.0f}, {"S2", {2}, 0.5f, 2, 1.0f}, {"S1", {1}, 1.5f, 3, 0.0f}}, 0.1);
    EXPECT_EQ(merged.size(), 3u); // only neighbours in start order merge
    const auto joined = OfflineReconstruction::mergeSegments({{"S1", {1}, 0, 1, 1.0f}, {"S1", {1}, 1.05f, 4, 0.0f}}, 0.1);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_FLOAT_EQ(joined[0].endTimeSeconds, 4.0f);
    // Quality is weighted by duration: 1 s at 1.0 and 2.95 s at 0 give 1 / 3.95, about 0.253. A
    // plain mean would give 0.5.
    EXPECT_NEAR(joined[0].qualityScore, 1.0 / (1.0 + 2.95), 1e-6);
}

TEST(OfflineReconstructionTest, SpeakerEmbeddingsAreMeans) {
    // The S1 vectors average value by value: (1 + 3) / 2 = 2 and (3 + 5) / 2 = 4. S2 has one
    // segment and keeps its own.
    const auto embeddings = OfflineReconstruction::speakerEmbeddings(
        {{"S1", {1, 3}, 0, 1, 1}, {"S1", {3, 5}, 1, 2, 1}, {"S2", {7, 7}, 2, 3, 1}});
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_EQ(embeddings.at("S1"), (std::vector<float>{2, 4}));
    EXPECT_EQ(embeddings.at("S2"), (std::vector<float>{7, 7}));
}
