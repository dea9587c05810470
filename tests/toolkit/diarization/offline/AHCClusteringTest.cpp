/*
 * Checks the grouping of embeddings by hierarchical clustering. Embeddings are compared at unit
 * length, the cosine threshold is converted to a Euclidean distance, the merge tree is cut there,
 * and labels are renumbered by first appearance. Small tables fix exact labels by hand, and the
 * last test compares random blobs with SciPy in a Python process.
 */
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"
#include "tests/toolkit/diarization/offline/PythonReference.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/offline/AHCClustering.h"

using namespace sonexa;
using Labels = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<double>>;

TEST(AHCClusteringTest, ThresholdCases) {
    const AHCClustering ahc;
    struct Case {
        const char* name;
        Rows embeddings;
        double threshold;
        Labels labels;
    };
    // Unit vectors lie sqrt(2 - 2 * cosine) apart, so 0.6 means a cut at sqrt(0.8), about 0.894. A
    // threshold of 1 is a cut at 0, which joins only vectors that coincide after scaling, and -1
    // is a cut at 2, enough for opposites. For the zero vector, 0.4 gives sqrt(1.2), about 1.095,
    // which covers its distance of 1.
    const Case cases[] = {
        {"nothing", {}, 0.6, {}},
        {"empty vectors", {{}, {}}, 0.6, {0, 0}},
        {"one", {{1, 2}}, 0.6, {0}},
        {"identical", {{1, 0}, {1, 0}}, 0.6, {0, 0}},
        {"orthogonal: sqrt(2) above 0.894427", {{1, 0}, {0, 1}}, 0.6, {0, 1}},
        {"scale does not matter", {{1, 0}, {5, 0}}, 1.0, {0, 0}},
        {"threshold 1 keeps near duplicates apart", {{1, 0}, {1, 1e-3}}, 1.0, {0, 1}},
        {"threshold -1 merges opposites", {{1, 0}, {-1, 0}, {0, 1}}, -1.0, {0, 0, 0}},
        {"threshold 1.5 is 1", {{1, 0}, {1, 1e-3}}, 1.5, {0, 1}},
        {"NaN threshold merges all", {{1, 0}, {-1, 0}}, std::numeric_limits<double>::quiet_NaN(), {0, 0}},
        {"dense first-appearance labels", {{0, 1}, {1, 0}, {0, 2}, {-1, 0}}, 0.6, {0, 1, 0, 2}},
        // The zero vector stays zero: distance 1 from every unit vector, above the 0.894427 cut.
        {"zero vector", {{1, 0}, {0, 0}}, 0.6, {0, 1}},
        {"zero vector within a wider cut", {{1, 0}, {0, 0}}, 0.4, {0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(ahc.cluster(c.embeddings, c.threshold), c.labels) << c.name;
}

TEST(AHCClusteringTest, ConvertsCosineToDistance) {
    testsupport::ScopedLogSink log;
    const AHCClustering ahc;
    EXPECT_NEAR(ahc.cosineToDistance(0.6), 0.894427190999916, 1e-12);
    EXPECT_EQ(ahc.cosineToDistance(1.0), 0.0);
    EXPECT_TRUE(std::isinf(ahc.cosineToDistance(std::numeric_limits<double>::quiet_NaN())));
    // Must run before the calls with -1.5 and 1.5, whose messages would stay in the sink.
    EXPECT_FALSE(log->contains("outside cosine range"));
    EXPECT_EQ(ahc.cosineToDistance(-1.5), 2.0);
    EXPECT_EQ(ahc.cosineToDistance(1.5), 0.0);
    EXPECT_TRUE(log->contains("Clustering threshold 1.5 outside cosine range; clamping to [-1, 1]"));
}

TEST(AHCClusteringTest, FailedLinkageGivesOneClusterPerEmbedding) {
    testsupport::ScopedLogSink log;
    // One NaN gives up the whole linkage, not just its own row: the first and last rows are
    // identical yet get separate labels. There is still one label per input.
    const Labels labels =
        AHCClustering().cluster({{1, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {1, 0}}, 0.6);
    EXPECT_EQ(labels, (Labels{0, 1, 2}));
    EXPECT_TRUE(log->contains("fastcluster failed with status 5"));
}

// A merge row holds the two joined nodes, their distance and the size of the result. With three
// points the leaves are 0 to 2 and the first merge becomes node 3.
TEST(AHCClusteringTest, CutTreeTakesLowSubtreesWhole) {
    // Rows of 0, 1, 3 on a line: (0, 1) at 1, then (2, 3) at 2.5.
    const std::vector<double> rows{0, 1, 1, 2, 2, 3, 2.5, 3};
    // A merge exactly at the cut is still taken, so leaves 0 and 1 join.
    EXPECT_EQ(AHCClustering::cutTree(rows, 3, 1.0), (Labels{0, 0, 1}));
    // Raw labels follow the walk through the tree, which numbers leaf 1 before leaf 0 here;
    // relabel puts them in order of first appearance.
    EXPECT_EQ(AHCClustering::cutTree(rows, 3, 0.5), (Labels{1, 0, 2}));
    EXPECT_EQ(AHCClustering::cutTree(rows, 3, 3.0), (Labels{0, 0, 0}));
    // An inversion inside a subtree cut at its root stays together.
    const std::vector<double> inverted{0, 1, 1.0, 2, 2, 3, 0.9, 3};
    // The root at 0.9 is under the cut, so its child at 1.0 is not judged again.
    EXPECT_EQ(AHCClustering::cutTree(inverted, 3, 0.95), (Labels{0, 0, 0}));
    EXPECT_EQ(AHCClustering::relabel({5, 3, 5, 9}), (Labels{0, 1, 0, 2}));
}

TEST(AHCClusteringTest, MatchesScipyFclusterOnSeparatedBlobs) {
    if (const auto why = testsupport::pythonUnavailable({"numpy", "scipy"}); !why.empty()) SKIP_UNLESS_CI(why);
    testsupport::TempDir dir;
    const char* script = R"(
import sys
import numpy as np
from scipy.cluster.hierarchy import linkage, fcluster
n, d, t = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
X = np.fromfile(sys.argv[1], dtype=np.float64).reshape(n, d)
X = X / np.linalg.norm(X, axis=1, keepdims=True)
fcluster(linkage(X, "centroid"), t, "distance").astype(np.float64).tofile(sys.argv[2])
)";
    std::mt19937_64 generator(7);
    std::normal_distribution<double> normal;
    for (const std::size_t d : {8u, 64u}) {
        const std::size_t blobs = 5, perBlob = 40;
        Rows centres(blobs, std::vector<double>(d));
        for (auto& c : centres)
            for (double& v : c) v = normal(generator);
        Rows points;
        std::vector<double> flat;
        for (std::size_t i = 0; i < blobs * perBlob; ++i) {
            // Taking the centres in turn interleaves the blobs, so neighbouring points belong to
            // different clusters.
            std::vector<double> p = centres[i % blobs];
            for (double& v : p) v += 0.05 * normal(generator);
            flat.insert(flat.end(), p.begin(), p.end());
            points.push_back(std::move(p));
        }
        const double threshold = 0.6;
        // SciPy cuts by distance, so it is given the converted value and not the cosine threshold.
        const double distance = AHCClustering().cosineToDistance(threshold);
        testsupport::writeDoubles(dir / "points.bin", flat);
        ASSERT_EQ(testsupport::runPython(dir.path(), script,
                                         (dir / "points.bin").string() + " " + (dir / "labels.bin").string() + " " +
                                             std::to_string(points.size()) + " " + std::to_string(d) + " " +
                                             std::to_string(distance)),
                  0);
        const auto expected = testsupport::readDoubles(dir / "labels.bin");
        const Labels labels = AHCClustering().cluster(points, threshold);
        ASSERT_EQ(expected.size(), labels.size());
        // Equal up to renaming: the mapping between the two labelings is one to one.
        std::map<std::int64_t, double> forward;
        std::map<double, std::int64_t> backward;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // emplace keeps an existing entry and returns it, so each point is checked against the
            // first pairing of its label. Without the backward map, two labels sharing one SciPy
            // label would go unnoticed.
            EXPECT_EQ(forward.emplace(labels[i], expected[i]).first->second, expected[i]) << "d=" << d << " i=" << i;
            EXPECT_EQ(backward.emplace(expected[i], labels[i]).first->second, labels[i]) << "d=" << d << " i=" << i;
        }
        // Both sides could agree on a single big cluster, so the count is pinned to the number of
        // blobs.
        EXPECT_EQ(forward.size(), blobs) << "d=" << d;
    }
}
