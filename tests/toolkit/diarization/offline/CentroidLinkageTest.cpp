/*
 * Tests centroidLinkage, which keeps merging the two clusters with the nearest centroids and
 * writes four doubles for a merge: both node ids, the distance and the size of the new cluster.
 * Input points are nodes 0 to n - 1, and the merge in row s creates node n + s. Hand-worked inputs
 * come first, then the status codes, then a comparison with SciPy on seeded Gaussian points. Tests
 * that expect rows go through link, which sizes the buffer and checks for status 0.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"
#include "tests/toolkit/diarization/offline/PythonReference.h"
#include "toolkit/diarization/offline/CentroidLinkage.h"

using namespace sonexa;

namespace {

// The buffer starts at -1, which is no valid id, distance or size, so a value left unwritten shows
// up in the comparisons. n must be at least 1, because n - 1 is unsigned and wraps at 0.
std::vector<double> link(const std::vector<double>& points, std::uint64_t n, std::uint64_t d) {
    std::vector<double> rows(4 * (n - 1), -1.0);
    EXPECT_EQ(centroidLinkage(points.data(), n, d, rows.data(), rows.size()), 0u);
    return rows;
}

std::vector<double> gaussianPoints(std::uint32_t seed, std::size_t n, std::size_t d) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> points(n * d);
    for (double& v : points) v = normal(generator);
    return points;
}

} // namespace

TEST(CentroidLinkageTest, MergesByCentroidDistance) {
    EXPECT_EQ(link({0, 0, 3, 4}, 2, 2), (std::vector<double>{0, 1, 5, 2}));
    // The new node 3 sits at 0.5, so the last point joins it at 2.5.
    EXPECT_EQ(link({0, 1, 3}, 3, 1), (std::vector<double>{0, 1, 1, 2, 2, 3, 2.5, 3}));
    // Duplicates merge first, at distance 0.
    const auto rows = link({5, 0, 5, 9}, 4, 1);
    EXPECT_EQ((std::vector<double>(rows.begin(), rows.begin() + 4)), (std::vector<double>{0, 2, 0, 2}));
}

TEST(CentroidLinkageTest, InversionsKeepTheMergeOrder) {
    // After 0 and 1 merge at 1.0, their centroid is 0.9 from point 2: the heights go down.
    const auto rows = link({0, 0, 1, 0, 0.5, 0.9}, 3, 2);
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[1], 1);
    EXPECT_DOUBLE_EQ(rows[2], 1.0);
    // Row 1 is lower than row 0, yet the rows must not be sorted by height: row 1 refers to node
    // 3, which exists only once row 0 has merged points 0 and 1.
    EXPECT_EQ(rows[4], 2);
    EXPECT_EQ(rows[5], 3);
    EXPECT_NEAR(rows[6], 0.9, 1e-15);
    EXPECT_EQ(rows[7], 3);
}

TEST(CentroidLinkageTest, StatusesLeaveTheOutputUntouched) {
    const std::vector<double> points{0, 1, 2, 3};
    std::vector<double> out(8, 7.0);
    constexpr std::uint64_t big = std::uint64_t(1) << 31;
    struct Case {
        const char* name;
        const double* points;
        std::uint64_t n, d;
        double* output;
        std::uint64_t capacity;
        std::uint32_t status;
    };
    // The cases also fix the order of the checks. No points succeeds even with dimension 0, while
    // one point with dimension 0 is refused. Both oversized cases report 2 although 8 doubles
    // could not hold their rows, so size is judged before capacity. Three points need 4 * 2 = 8
    // doubles, so 7 gives status 3.
    const Case cases[] = {
        {"null points", nullptr, 2, 1, out.data(), 8, 1},
        {"null output", points.data(), 2, 1, nullptr, 8, 1},
        {"no points", points.data(), 0, 0, out.data(), 8, 0},
        {"no dimension", points.data(), 1, 0, out.data(), 8, 1},
        {"too many points", points.data(), big, 1, out.data(), 8, 2},
        {"too many dimensions", points.data(), 2, big, out.data(), 8, 2},
        {"capacity 4n - 5", points.data(), 3, 1, out.data(), 7, 3},
        {"one point", points.data(), 1, 4, out.data(), 8, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(centroidLinkage(c.points, c.n, c.d, c.output, c.capacity), c.status) << c.name;
        EXPECT_EQ(out, std::vector<double>(8, 7.0)) << c.name;
    }
    // A NaN must be found in whichever position it stands, and before a row is written.
    for (std::size_t poisoned = 0; poisoned < 4; ++poisoned) {
        std::vector<double> withNaN = points;
        withNaN[poisoned] = std::numeric_limits<double>::quiet_NaN();
        EXPECT_EQ(centroidLinkage(withNaN.data(), 4, 1, out.data(), out.size() + 4), 5u) << poisoned;
        EXPECT_EQ(out, std::vector<double>(8, 7.0));
    }
}

TEST(CentroidLinkageTest, MatchesScipyCentroidLinkage) {
    if (const auto why = testsupport::pythonUnavailable({"numpy", "scipy"}); !why.empty()) SKIP_UNLESS_CI(why);
    testsupport::TempDir dir;
    const char* script = R"(
import sys
import numpy as np
from scipy.cluster.hierarchy import linkage
folder = sys.argv[1]
for case in sys.argv[2:]:
    name, n, d = case.split(":")
    X = np.fromfile(f"{folder}/{name}.points", dtype=np.float64).reshape(int(n), int(d))
    linkage(X, "centroid").astype(np.float64).tofile(f"{folder}/{name}.rows")
)";
    struct Case {
        std::size_t n, d;
    };
    // The seeds come from n * 1000 + d, such as 50008 for the first case, so no two cases share
    // one.
    const Case cases[] = {{50, 8}, {50, 256}, {500, 8}, {500, 256}};
    std::string arguments = dir.path().string();
    std::vector<std::vector<double>> inputs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Gaussian points in general position: no two merge distances tie.
        inputs.push_back(gaussianPoints(static_cast<std::uint32_t>(cases[i].n * 1000 + cases[i].d), cases[i].n, cases[i].d));
        const std::string name = "case" + std::to_string(i);
        testsupport::writeDoubles(dir / (name + ".points"), inputs.back());
        arguments += " " + name + ":" + std::to_string(cases[i].n) + ":" + std::to_string(cases[i].d);
    }
    ASSERT_EQ(testsupport::runPython(dir.path(), script, arguments), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case c = cases[i];
        const auto expected = testsupport::readDoubles(dir / ("case" + std::to_string(i) + ".rows"));
        const auto rows = link(inputs[i], c.n, c.d);
        ASSERT_EQ(expected.size(), rows.size());
        // n points give n - 1 merges; s + 1 < c.n states that without an unsigned subtraction.
        for (std::size_t s = 0; s + 1 < c.n; ++s) {
            SCOPED_TRACE("n=" + std::to_string(c.n) + " d=" + std::to_string(c.d) + " row " + std::to_string(s));
            EXPECT_EQ(rows[4 * s], expected[4 * s]);
            EXPECT_EQ(rows[4 * s + 1], expected[4 * s + 1]);
            EXPECT_NEAR(rows[4 * s + 2], expected[4 * s + 2], 1e-9);
            EXPECT_EQ(rows[4 * s + 3], expected[4 * s + 3]);
            // One different merge changes what the later node ids mean, so the rows after it would
            // only add noise.
            if (HasFailure()) return;
        }
    }
}
