/*
 * Tests how a speaker count is settled and how points are then clustered by direction with seeded
 * k-means. SpeakerCountConstraints turns optional requests into a consistent count, minimum and
 * maximum. KMeansClustering normalises the points, takes its starting centroids from a shuffle
 * driven by its own generator, and alternates assignment and averaging. The same seed therefore
 * gives the same result, which lets the last test rebuild the start by hand and give it to
 * scikit-learn.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"
#include "tests/toolkit/diarization/offline/PythonReference.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/offline/KMeansClustering.h"
#include "toolkit/diarization/offline/SpeakerCountConstraints.h"

using namespace sonexa;
using Labels = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<double>>;

TEST(SpeakerCountConstraintsTest, ResolveCases) {
    struct Case {
        const char* name;
        std::int64_t n;
        std::optional<std::int64_t> num, min, max;
        SpeakerCountConstraints expected;
        const char* log;
    };
    // Expected values are count, minimum, maximum. A given count overrides both bounds and is held
    // within 1 and n, so 12 of 5 becomes 5 and 0 becomes 1. Missing bounds default to 1 and n.
    // Once the bounds meet, as when 4 and 6 are both cut to n = 2, the count is set too. The log
    // text need only be contained in the output.
    const Case cases[] = {
        {"maximum only", 10, {}, {}, 4, {std::nullopt, 1, 4}, "Resolved constraints: numSpeakers=nil, min=1, max=4"},
        {"count above n", 5, 12, {}, {}, {5, 5, 5}, "Resolved constraints: numSpeakers=5, min=5, max=5"},
        {"crossed pair", 10, {}, 6, 3, {3, 3, 3}, "minSpeakers (6) > maxSpeakers (3); clamping minSpeakers to 3"},
        {"count 0", 10, 0, {}, {}, {1, 1, 1}, "Resolved constraints: numSpeakers=1, min=1, max=1"},
        {"count wins over bounds", 10, 2, 5, 8, {2, 2, 2}, "numSpeakers=2"},
        {"minimum only", 10, {}, 3, {}, {std::nullopt, 3, 10}, "min=3, max=10"},
        {"bounds beyond n", 2, {}, 4, 6, {2, 2, 2}, "numSpeakers=2, min=2, max=2"},
    };
    for (const Case& c : cases) {
        testsupport::ScopedLogSink log;
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.n, c.num, c.min, c.max), c.expected) << c.name;
        EXPECT_TRUE(log->contains(c.log)) << c.name;
    }
}

TEST(KMeansClusteringTest, GeneratorIsTheSeededCongruentialSequence) {
    KMeansClustering::Generator generator(0);
    EXPECT_EQ(generator.next(), 1442695040888963407ULL);
    // Unsigned arithmetic wraps modulo 2^64, and the sequence relies on that. From seed 0 the
    // first output is just the increment, and the second is that value times the multiplier plus
    // the increment.
    EXPECT_EQ(generator.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);
    // The high half of the 128-bit product: a draw of 2^63 maps to the middle of the range.
    KMeansClustering::Generator again(0);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(again.uniform(7), 7u);
    KMeansClustering::Generator single(42);
    // With bound 1 the product is the draw itself, which fits in 64 bits, so its high half is 0.
    EXPECT_EQ(single.uniform(1), 0u);
}

TEST(KMeansClusteringTest, DegenerateInputsTakeShortcuts) {
    const Rows points{{1, 0}, {0, 2}, {3, 3}};
    auto result = KMeansClustering::cluster({}, 2, 10, 1);
    EXPECT_TRUE(result.labels.empty());
    // Points without coordinates cannot be told apart, so they share label 0 and there is no
    // centroid to return.
    result = KMeansClustering::cluster({{}, {}}, 2, 10, 1);
    EXPECT_EQ(result.labels, (Labels{0, 0}));
    EXPECT_TRUE(result.centroids.empty());
    result = KMeansClustering::cluster(points, 0, 10, 1);
    EXPECT_EQ(result.labels, (Labels{0, 0, 0}));
    // With as many clusters as points, each point is its own cluster and its raw coordinates
    // become the centroid.
    result = KMeansClustering::cluster(points, 3, 10, 1);
    EXPECT_EQ(result.labels, (Labels{0, 1, 2}));
    EXPECT_EQ(result.centroids, points); // not normalised
    // With no iterations allowed the labels stay at 0, but two centroids still come back.
    result = KMeansClustering::cluster(points, 2, 0, 1);
    EXPECT_EQ(result.labels, (Labels{0, 0, 0}));
    EXPECT_EQ(result.centroids.size(), 2u);
}

TEST(KMeansClusteringTest, SeededRunsRepeatAndSeparateDirections) {
    std::mt19937_64 generator(3);
    std::normal_distribution<double> noise(0, 0.05);
    Rows points;
    for (int i = 0; i < 60; ++i) {
        std::vector<double> p(16, 0.0);
        p[static_cast<std::size_t>(i % 3)] = 1.0 + i * 0.01; // scale differs, direction is the cluster
        for (double& v : p) v += noise(generator);
        points.push_back(p);
    }
    const auto first = KMeansClustering::cluster(points, 3, 100, 99);
    const auto second = KMeansClustering::cluster(points, 3, 100, 99);
    EXPECT_EQ(first.labels, second.labels);
    EXPECT_EQ(first.centroids, second.centroids);
    // Which number a direction gets depends on the start, so points are compared with the first
    // point on their own axis, not with a fixed label. The three checks below then rule out that
    // two axes share a label.
    for (std::size_t i = 3; i < points.size(); ++i) EXPECT_EQ(first.labels[i], first.labels[i % 3]) << i;
    EXPECT_NE(first.labels[0], first.labels[1]);
    EXPECT_NE(first.labels[1], first.labels[2]);
    EXPECT_NE(first.labels[0], first.labels[2]);
}

TEST(KMeansClusteringTest, AllPointsNearestTheFirstCentroidStopAtOnce) {
    // Every point is the same direction: iteration 0 assigns all to centroid 0, equal to the start.
    const Rows points{{1, 0}, {2, 0}, {3, 0}};
    // Normalised, all three points are {1, 0}, so both starting centroids are equal and the tie
    // goes to index 0. Centroid 1 receives no points and keeps its starting value instead of
    // becoming a mean over nothing.
    const auto result = KMeansClustering::cluster(points, 2, 10, 5);
    EXPECT_EQ(result.labels, (Labels{0, 0, 0}));
    EXPECT_EQ(result.centroids, (Rows{{1, 0}, {1, 0}}));
}

TEST(KMeansClusteringTest, MatchesScikitLearnLloydFromTheSameStart) {
    if (const auto why = testsupport::pythonUnavailable({"numpy", "sklearn"}); !why.empty()) SKIP_UNLESS_CI(why);
    testsupport::TempDir dir;
    // init with n_init=1 makes scikit-learn run once from our start, and tol=0 keeps it from
    // stopping early on a small centre shift. The result file holds n labels followed by k rows of
    // d centre coordinates.
    const char* script = R"(
import sys
import numpy as np
from sklearn.cluster import KMeans
folder = sys.argv[1]
for case in sys.argv[2:]:
    name, n, d, k = case.split(":")
    n, d, k = int(n), int(d), int(k)
    X = np.fromfile(f"{folder}/{name}.points", dtype=np.float64).reshape(n, d)
    init = np.fromfile(f"{folder}/{name}.init", dtype=np.float64).reshape(k, d)
    km = KMeans(n_clusters=k, init=init, n_init=1, algorithm="lloyd", tol=0, max_iter=100).fit(X)
    np.concatenate([km.labels_.astype(np.float64), km.cluster_centers_.ravel()]).tofile(f"{folder}/{name}.out")
)";
    const std::size_t n = 120, d = 12, k = 4;
    const std::uint64_t seeds[] = {1, 2, 3};
    std::mt19937_64 random(11);
    std::normal_distribution<double> normal;
    std::vector<Rows> inputs;
    std::string arguments = dir.path().string();
    for (const std::uint64_t seed : seeds) {
        Rows centres(k, std::vector<double>(d));
        for (auto& c : centres)
            for (double& v : c) v = normal(random);
        Rows points;
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<double> p = centres[i % k];
            for (double& v : p) v += 0.6 * normal(random);
            points.push_back(p);
        }
        // The start our run takes: the normalised points at the first k indices of the seeded shuffle.
        const Rows normalised = KMeansClustering::normalize(points);
        KMeansClustering::Generator generator(seed);
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        // This must draw exactly as the clustering does: a is the number of places left from p
        // onward, and position p swaps with one of them. For n = 120 the first draw is below 120
        // and the last below 2. One extra or missing draw would give another start.
        for (std::size_t p = 0, a = n; a > 1; ++p, --a) std::swap(order[p], order[p + generator.uniform(a)]);
        std::vector<double> flat, init;
        // scikit-learn gets the normalised points because cluster normalises its input itself;
        // inputs keeps the raw ones for that call.
        for (const auto& p : normalised) flat.insert(flat.end(), p.begin(), p.end());
        for (std::size_t j = 0; j < k; ++j) init.insert(init.end(), normalised[order[j]].begin(), normalised[order[j]].end());
        const std::string name = "seed" + std::to_string(seed);
        testsupport::writeDoubles(dir / (name + ".points"), flat);
        testsupport::writeDoubles(dir / (name + ".init"), init);
        arguments += " " + name + ":" + std::to_string(n) + ":" + std::to_string(d) + ":" + std::to_string(k);
        inputs.push_back(std::move(points));
    }
    ASSERT_EQ(testsupport::runPython(dir.path(), script, arguments), 0);
    for (std::size_t s = 0; s < std::size(seeds); ++s) {
        const auto expected = testsupport::readDoubles(dir / ("seed" + std::to_string(seeds[s]) + ".out"));
        // 120 labels plus 4 * 12 coordinates make 168 values.
        ASSERT_EQ(expected.size(), n + k * d);
        const auto result = KMeansClustering::cluster(inputs[s], static_cast<std::int64_t>(k), 100, seeds[s]);
        // Labels can be compared directly, without matching up clusters, because both runs number
        // them by the same starting centroids.
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(static_cast<double>(result.labels[i]), expected[i]) << "seed " << seeds[s] << " point " << i;
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t c = 0; c < d; ++c)
                EXPECT_NEAR(result.centroids[j][c], expected[n + j * d + c], 1e-9) << "seed " << seeds[s] << " centroid " << j;
    }
}
