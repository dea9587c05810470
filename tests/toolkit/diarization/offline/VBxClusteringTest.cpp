/*
 * Runs VBx clustering on synthetic features whose right grouping is known, starting from given
 * warm labels. groupedFeatures() and groupLabels() number their points alike, so the labels that
 * come out can be compared directly with those that went in. The tests look at the
 * responsibilities, the speaker weights and the bound of each iteration, then at degenerate input,
 * a psi of the wrong length and re-clustering when the speaker count is out of bounds.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/toolkit/diarization/offline/OfflineModels.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/offline/VBxClustering.h"

using namespace sonexa;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

namespace {

// The default psi has 16 values to match the 16 columns of groupedFeatures(); another length
// triggers the fallback to identity.
VBxClustering vbx(OfflineDiarizerConfig config = {}, std::vector<double> psi = std::vector<double>(16, 10.0)) {
    return VBxClustering(std::move(config), PLDATransform(testsupport::offlineModel("PldaRho"), std::move(psi)),
                         AppLogger("OfflineVBx"), DiarizationSignposter(), 42);
}

// `groups` (at most 4) tight clusters of `each` points on separate blocks of a 16-value space, as
// far apart as the PLDA features of different voices are.
Rows groupedFeatures(std::size_t groups, std::size_t each, std::uint32_t seed = 1) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> noise(0, 0.05);
    Rows rows;
    for (std::size_t i = 0; i < groups * each; ++i) {
        std::vector<double> row(16, 0.0);
        // Group g fills columns 4g to 4g + 3 with 20, so four groups use up all 16 columns and a
        // fifth would write past the row. Two centres lie about 57 apart, against noise of 0.05.
        for (std::size_t k = 0; k < 4; ++k) row[4 * (i % groups) + k] = 20.0;
        for (double& v : row) v += noise(random);
        rows.push_back(row);
    }
    return rows;
}

Labels groupLabels(std::size_t groups, std::size_t each) {
    Labels labels;
    // Uses the same i % groups as groupedFeatures(), so label i belongs to row i.
    for (std::size_t i = 0; i < groups * each; ++i) labels.push_back(static_cast<std::int64_t>(i % groups));
    return labels;
}

} // namespace

TEST(VBxClusteringTest, KeepsSeparatedClustersAndTracksTheBound) {
    OfflineDiarizerConfig config;
    const auto rows = groupedFeatures(3, 10);
    const auto output = vbx(config).run(rows, groupLabels(3, 10));
    EXPECT_EQ(output.numClusters, 3);
    ASSERT_EQ(output.hardClusters.size(), 1u);
    EXPECT_EQ(output.hardClusters[0], groupLabels(3, 10));
    ASSERT_EQ(output.gamma.size(), 30u);
    // Each row spreads one point over the speakers and must add up to 1, as must the speaker
    // weights in pi.
    for (const auto& row : output.gamma) {
        double sum = 0;
        for (double v : row) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    double piSum = 0;
    for (double v : output.pi) piSum += v;
    EXPECT_NEAR(piSum, 1.0, 1e-12);
    ASSERT_FALSE(output.elbos.empty());
    EXPECT_LE(output.elbos.size(), 20u);
    // It stops at the first change below the tolerance, from the second iteration on.
    for (std::size_t i = 1; i + 1 < output.elbos.size(); ++i)
        EXPECT_GE(std::abs(output.elbos[i] - output.elbos[i - 1]), config.vbx.convergenceTolerance) << i;
    // Fewer than 20 values mean the run stopped early, which is allowed only when the last change
    // of the bound fell below the tolerance.
    if (output.elbos.size() < 20u) {
        EXPECT_LT(std::abs(output.elbos.back() - output.elbos[output.elbos.size() - 2]), config.vbx.convergenceTolerance);
    }
    EXPECT_FALSE(output.wasAdjusted);
    // A plain run() neither adjusts the count nor fills in centroids.
    EXPECT_TRUE(output.centroids.empty());
}

TEST(VBxClusteringTest, DegenerateRuns) {
    testsupport::ScopedLogSink log;
    const auto empty = vbx().run({}, {});
    EXPECT_EQ(empty.numClusters, 0);
    EXPECT_TRUE(empty.hardClusters.empty());
    // Empty input is an ordinary case and must not log a warning, unlike the rows without columns
    // at the end of this test.
    EXPECT_TRUE(log->records().empty());

    // The points form two groups but all start in cluster 0. The warm labels set how many speakers
    // there are, so the run can't split them, and every responsibility is exactly 1.
    const auto one = vbx().run(groupedFeatures(2, 3), Labels(6, 0));
    EXPECT_EQ(one.numClusters, 1);
    EXPECT_EQ(one.pi, std::vector<double>{1.0});
    for (const auto& row : one.gamma) EXPECT_EQ(row, std::vector<double>{1.0});

    OfflineDiarizerConfig none;
    // With no iterations the output is the starting state: the warm labels, equal speaker weights
    // and no bound values.
    none.vbx.maxIterations = 0;
    const Labels warm{0, 1, 2, 0, 1, 2};
    const auto unrun = vbx(none).run(groupedFeatures(3, 2), warm);
    EXPECT_TRUE(unrun.elbos.empty());
    EXPECT_EQ(unrun.hardClusters[0], warm);
    EXPECT_EQ(unrun.pi, std::vector<double>(3, 1.0 / 3));
    // The one-hot warm row is scaled by 7 and put through a softmax: e^7 / (e^7 + 2), which is 1 /
    // (1 + 2e^-7) or about 0.9982. Each of the two other speakers gets e^-7 times that.
    const double own = 1.0 / (1.0 + 2.0 * std::exp(-7.0));
    EXPECT_NEAR(unrun.gamma[0][0], own, 1e-12);
    EXPECT_NEAR(unrun.gamma[0][1], own * std::exp(-7.0), 1e-12);

    EXPECT_TRUE(vbx().run({{}, {}}, {0, 0}).gamma.empty());
    EXPECT_TRUE(log->contains("VBx received empty feature vectors"));
}

TEST(VBxClusteringTest, SmoothingOfAOneHotWarmStart) {
    // Seven speakers: the smoothed one-hot row gives its speaker 0.99456.
    std::vector<double> gamma(7, 0.0);
    gamma[3] = 1.0;
    // No iteration runs, so the result is the smoothing alone, with the last argument as its
    // factor: 1 / (1 + 6e^-7) = 0.99456 for speaker 3 and e^-7 of that for each of the other six.
    const auto result = VBxClustering::iterate(std::vector<double>(8, 1.0), 1, 8, std::vector<double>(8, 1.0), gamma, 7,
                                               0, 1e-4, 0.07, 0.8, 7.0);
    EXPECT_NEAR(result.gamma[3], 0.99456, 1e-5);
    EXPECT_NEAR(result.gamma[0], 0.99456 * std::exp(-7.0), 1e-7);
}

TEST(VBxClusteringTest, PsiOfTheWrongLengthFallsBackToIdentity) {
    testsupport::ScopedLogSink log;
    const auto rows = groupedFeatures(2, 5);
    const auto wrong = vbx({}, std::vector<double>(100, 10.0)).run(rows, groupLabels(2, 5));
    const auto identity = vbx({}, std::vector<double>(16, 1.0)).run(rows, groupLabels(2, 5));
    EXPECT_TRUE(log->contains("PLDA psi dimension (100) mismatches rho dimension (16); falling back to identity"));
    // Exact equality is right here: after the fallback both runs do the same arithmetic on the
    // same numbers.
    EXPECT_EQ(wrong.gamma, identity.gamma);
    EXPECT_EQ(wrong.elbos, identity.elbos);
}

TEST(VBxClusteringTest, ReclustersIntoTheSpeakerCountBounds) {
    testsupport::ScopedLogSink log;
    const auto rows = groupedFeatures(4, 6);
    const auto labels = groupLabels(4, 6);
    // 24 is the number of points, 4 groups of 6. No exact count is asked for, just a range of 2 to
    // 3, which the 4 speakers found by VBx exceed.
    const auto bounds = SpeakerCountConstraints::resolve(24, std::nullopt, 2, 3);
    const auto adjusted = vbx().clusterWithConstraints(rows, rows, labels, bounds);
    EXPECT_TRUE(log->contains("Speaker count 4 outside bounds [2, 3]; re-clustering to 3"));
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 4);
    EXPECT_EQ(adjusted.numClusters, 3);
    EXPECT_EQ(adjusted.centroids.size(), 3u);
    EXPECT_EQ(adjusted.gamma.front().size(), 4u); // the VBx run's responsibilities stay
    // The new labels are numbered within the three clusters, so they no longer index the four
    // columns of gamma.
    for (const auto label : adjusted.hardClusters[0]) EXPECT_LT(label, 3);

    // Four speakers fit 2 to 5, so the VBx labels are kept and no original count is recorded.
    const auto inside = vbx().clusterWithConstraints(rows, rows, labels, SpeakerCountConstraints::resolve(24, {}, 2, 5));
    EXPECT_FALSE(inside.wasAdjusted);
    EXPECT_FALSE(inside.originalClusterCount);
    EXPECT_EQ(inside.numClusters, 4);
    EXPECT_EQ(inside.hardClusters[0], labels);
}
