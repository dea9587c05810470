/*
 * Groups embedding vectors into k clusters by Lloyd iterations over unit-length copies. cluster()
 * settles the trivial inputs first, then scales the points, shuffles their indices to pick the
 * starting centroids, and alternates between assigning each point to its nearest centroid and
 * rebuilding the centroids until the assignment stops changing or the iterations run out. One
 * Generator is threaded through the shuffle and through updateCentroids, so the order and number
 * of draws decide whether a seeded run repeats exactly.
 */
#include "toolkit/diarization/offline/KMeansClustering.h"

#include <cmath>
#include <limits>
#include <random>

#include "platform/dsp/VectorOps.h"
#include "toolkit/diarization/offline/DiarizationSignposter.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

namespace {
const AppLogger& kmeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}
const DiarizationSignposter& kmeansSignposter() {
    static const DiarizationSignposter signposter;
    return signposter;
}

// Two device draws fill the high and the low 32 bits; the shifted half is zero below bit 32, so
// the XOR simply joins them.
std::uint64_t systemSeed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
}
} // namespace

// The 128-bit product maps a 64-bit draw onto [0, upper) through its high word, and the low word
// tells whether the draw falls in the uneven remainder that would bias the result.
std::uint64_t KMeansClustering::Generator::uniform(std::uint64_t upper) {
    std::uint64_t r = next();
    unsigned __int128 m = static_cast<unsigned __int128>(r) * upper;
    auto low = static_cast<std::uint64_t>(m);
    if (low < upper) {
        // Unsigned wraparound makes this 2^64 mod upper, the count of low words to reject. For
        // upper = 3 it is 1, so only low = 0 is drawn again; for a power of two it is 0 and
        // nothing is rejected. The division is reached only when low < upper, which is rare for
        // small ranges.
        const std::uint64_t t = (0 - upper) % upper;
        while (low < t) {
            r = next();
            m = static_cast<unsigned __int128>(r) * upper;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

std::vector<std::vector<double>> KMeansClustering::normalize(const std::vector<std::vector<double>>& vectors) {
    std::vector<std::vector<double>> out;
    out.reserve(vectors.size());
    for (const auto& v : vectors) {
        const double norm = std::sqrt(platform::dsp::svesq(v.data(), v.size()));
        // A vector with almost no length has no usable direction, and dividing by its norm would
        // blow up noise or divide by zero, so it is passed through and the output keeps one row
        // per input.
        if (norm > 1e-10) {
            std::vector<double> scaled(v.size());
            platform::dsp::vsdiv(v.data(), norm, scaled.data(), v.size());
            out.push_back(std::move(scaled));
        } else {
            out.push_back(v);
        }
    }
    return out;
}

// Labels must lie in 0 ... k - 1, since they index the sums unchecked, and every point must hold
// at least d values. The means are not scaled back to unit length: (1, 0) and (0, 1) average to
// (0.5, 0.5).
std::vector<std::vector<double>> KMeansClustering::updateCentroids(const std::vector<std::vector<double>>& points,
                                                                   const std::vector<std::int64_t>& labels,
                                                                   std::int64_t k, std::size_t d,
                                                                   Generator& generator) {
    std::vector<std::vector<double>> sums(static_cast<std::size_t>(k), std::vector<double>(d, 0.0));
    std::vector<std::int64_t> counts(static_cast<std::size_t>(k), 0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto label = static_cast<std::size_t>(labels[i]);
        platform::dsp::vadd(sums[label].data(), points[i].data(), sums[label].data(), d);
        ++counts[label];
    }
    std::vector<std::vector<double>> centroids;
    centroids.reserve(static_cast<std::size_t>(k));
    for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) {
        if (counts[j] > 0) {
            std::vector<double> mean(d);
            platform::dsp::vsdiv(sums[j].data(), static_cast<double>(counts[j]), mean.data(), d);
            centroids.push_back(std::move(mean));
        } else {
            // Empty clusters draw in ascending order of j, one draw each, which keeps the sequence
            // of a seeded run fixed. The point may already belong to another cluster.
            centroids.push_back(points[generator.uniform(points.size())]);
        }
    }
    return centroids;
}

KMeansClustering::Result KMeansClustering::cluster(const std::vector<std::vector<double>>& embeddings, std::int64_t k,
                                                   std::int64_t maxIterations, std::optional<std::uint64_t> seed) {
    const auto interval = kmeansSignposter().beginInterval("KMeans Clustering");
    // The destructor closes the signpost interval on every return path below, and also when an
    // exception unwinds. It holds a reference, so it must be declared after interval, which then
    // outlives it.
    struct End {
        const DiarizationSignposter::Interval& interval;
        ~End() { kmeansSignposter().endInterval(interval); }
    } end{interval};

    Result result;
    const std::size_t n = embeddings.size();
    if (n == 0) return result;
    const std::size_t d = embeddings.front().size();
    // Without dimensions or clusters there is nothing to compare: every embedding gets label 0 and
    // the centroid list stays empty. Ruling out k < 1 here also keeps the unsigned cast of k below
    // from wrapping.
    if (d == 0 || k < 1) {
        result.labels.assign(n, 0);
        return result;
    }
    // With at least as many clusters as points, each point is its own cluster. For n = 3 and k = 5
    // the labels are 0, 1, 2 with three centroids, which are the raw embeddings rather than unit
    // vectors.
    if (static_cast<std::uint64_t>(k) >= n) {
        for (std::size_t i = 0; i < n; ++i) result.labels.push_back(static_cast<std::int64_t>(i));
        result.centroids = embeddings;
        return result;
    }
    Generator generator(seed ? *seed : systemSeed());
    const auto points = normalize(embeddings);

    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Fisher-Yates shuffle from the front: p is the slot to fill and a the number of indices still
    // open. It runs through all n although only the first k are used; stopping early would leave
    // the generator in another state and change later draws for empty clusters.
    for (std::size_t p = 0, a = n; a > 1; ++p, --a) std::swap(order[p], order[p + generator.uniform(a)]);
    std::vector<std::vector<double>> centroids;
    // The first k shuffled indices are distinct, so no point is picked twice, though two picks may
    // still have equal values.
    for (std::size_t j = 0; j < static_cast<std::size_t>(k); ++j) centroids.push_back(points[order[j]]);

    std::vector<std::int64_t> labels(n, 0), assigned(n, 0);
    std::vector<double> difference(d);
    for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        for (std::size_t i = 0; i < n; ++i) {
            // A centroid whose length differs from d keeps the maximum distance and cannot win.
            // The strict comparison gives ties to the lowest index, and a NaN distance never wins
            // either, so such a point falls back to cluster 0.
            double best = std::numeric_limits<double>::max();
            std::int64_t bestIndex = 0;
            for (std::size_t j = 0; j < centroids.size(); ++j) {
                double distance = std::numeric_limits<double>::max();
                if (centroids[j].size() == d) {
                    platform::dsp::vsub(points[i].data(), centroids[j].data(), difference.data(), d);
                    distance = platform::dsp::svesq(difference.data(), d);
                }
                if (distance < best) {
                    best = distance;
                    bestIndex = static_cast<std::int64_t>(j);
                }
            }
            assigned[i] = bestIndex;
        }
        // An unchanged assignment would give the same means again, so the loop ends. Labels start
        // at all zeros, so if the first pass puts every point in cluster 0 it ends at once with
        // the starting centroids.
        if (assigned == labels) break;
        labels = assigned;
        centroids = updateCentroids(points, labels, k, d, generator);
        // The counter is zero-based, so the first warning names iteration 82, and one follows for
        // each further pass that still changes labels.
        if (iteration >= 81)
            kmeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(iteration + 1));
    }
    result.labels = std::move(labels);
    result.centroids = std::move(centroids);
    return result;
}

} // namespace sonexa
