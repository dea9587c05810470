/*
 * Turns speaker embeddings into cluster labels: scales each embedding to unit length, has
 * centroidLinkage build a merge tree, cuts that tree at a distance derived from the cosine
 * threshold, and renumbers the labels. The steps share no state; the linkage rows go to cutTree
 * and its labels to relabel. Scaling has to come first, because a Euclidean distance matches a
 * cosine similarity only between unit vectors.
 */
#include "toolkit/diarization/offline/AHCClustering.h"

#include <cmath>
#include <limits>
#include <map>

#include "platform/dsp/VectorOps.h"
#include "toolkit/diarization/offline/CentroidLinkage.h"
#include "toolkit/diarization/offline/OfflineDiarizerConfig.h"

namespace sonexa {

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddings,
                                                 double threshold) const {
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t d = embeddings.front().size();
    // Without coordinates nothing tells the embeddings apart, so all of them share cluster 0.
    if (d == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};

    const auto interval = signposter_.beginInterval("Agglomerative Hierarchical Clustering");
    std::vector<double> normalised(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = embeddings[i].data();
        const double squared = platform::dsp::dotpr(row, row, d);
        // A zero embedding gets scale 0 and stays at the origin, at distance 1 from every unit
        // vector, instead of causing a division by zero. A NaN embedding also gets scale 0, but
        // NaN times 0 is still NaN, so the linkage notices it.
        const double scale = squared > 0 ? 1.0 / std::sqrt(squared) : 0.0;
        platform::dsp::vsmul(row, scale, normalised.data() + i * d, d);
    }
    std::vector<double> rows(4 * (n - 1), 0.0);
    const std::uint32_t status = centroidLinkage(normalised.data(), n, d, rows.data(), rows.size());
    std::vector<std::int64_t> labels;
    if (status != 0) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        labels.resize(n);
        for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i);
    } else {
        labels = relabel(cutTree(rows, static_cast<std::int64_t>(n), cosineToDistance(threshold)));
    }
    signposter_.endInterval(interval);
    return labels;
}

double AHCClustering::cosineToDistance(double threshold) const {
    // With an infinite cut the root itself passes, so all embeddings end up in one cluster.
    if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
    if (threshold < -1 || threshold > 1)
        logger_.debug("Clustering threshold " + shortestDiarizerDecimal(threshold) +
                      " outside cosine range; clamping to [-1, 1]");
    if (threshold >= 1) return 0;
    if (threshold < -1) return 2;
    // For unit vectors the squared distance is 2 - 2 cos, so a threshold of 0.5 gives sqrt(2 - 1)
    // = 1.
    return std::sqrt(std::max(0.0, 2 - 2 * threshold));
}

// Walks down from the root, node 2n - 2, with explicit stacks, since a lopsided tree can be n - 1
// levels deep. For n = 3, rows (1, 2, 0.2, 2) and (0, 3, 0.9, 3) and distance 0.5, root 4 is too
// high and is split; node 3 gives points 1 and 2 label 0, then point 0 gets label 1: {1, 0, 0}.
std::vector<std::int64_t> AHCClustering::cutTree(const std::vector<double>& rows, std::int64_t n, double distance) {
    if (n < 1) return {};
    if (n == 1) return {0};
    const auto nodes = static_cast<std::size_t>(2 * n - 1);
    std::vector<std::int64_t> left(nodes, -1), right(nodes, -1);
    std::vector<double> height(nodes, 0.0);
    for (std::int64_t s = 0; s < n - 1; ++s) {
        const auto node = static_cast<std::size_t>(n + s);
        left[node] = static_cast<std::int64_t>(rows[static_cast<std::size_t>(4 * s)]);
        right[node] = static_cast<std::int64_t>(rows[static_cast<std::size_t>(4 * s + 1)]);
        height[node] = rows[static_cast<std::size_t>(4 * s + 2)];
    }
    std::vector<std::int64_t> labels(static_cast<std::size_t>(n), -1);
    std::int64_t next = 0;
    std::vector<std::int64_t> stack{2 * n - 2}, subtree;
    while (!stack.empty()) {
        const std::int64_t node = stack.back();
        stack.pop_back();
        if (node < n) {
            if (labels[static_cast<std::size_t>(node)] == -1) labels[static_cast<std::size_t>(node)] = next++;
            continue;
        }
        // Centroid linkage can place a parent lower than its child. The first node low enough on
        // the way down therefore takes all its leaves, without looking at the heights beneath it.
        if (height[static_cast<std::size_t>(node)] <= distance) {
            subtree.assign(1, node);
            while (!subtree.empty()) {
                const std::int64_t inner = subtree.back();
                subtree.pop_back();
                if (inner < n) {
                    labels[static_cast<std::size_t>(inner)] = next;
                } else {
                    if (left[static_cast<std::size_t>(inner)] >= 0) subtree.push_back(left[static_cast<std::size_t>(inner)]);
                    if (right[static_cast<std::size_t>(inner)] >= 0) subtree.push_back(right[static_cast<std::size_t>(inner)]);
                }
            }
            ++next;
        } else {
            if (left[static_cast<std::size_t>(node)] >= 0) stack.push_back(left[static_cast<std::size_t>(node)]);
            if (right[static_cast<std::size_t>(node)] >= 0) stack.push_back(right[static_cast<std::size_t>(node)]);
        }
    }
    for (auto& label : labels)
        if (label == -1) label = next++;
    return labels;
}

std::vector<std::int64_t> AHCClustering::relabel(const std::vector<std::int64_t>& labels) {
    std::map<std::int64_t, std::int64_t> dense;
    std::vector<std::int64_t> out;
    out.reserve(labels.size());
    for (const std::int64_t label : labels) {
        // The size is read before the insertion, so a new label gets the next free number and a
        // known one keeps its own: {1, 0, 0} becomes {0, 1, 1}.
        const auto [it, inserted] = dense.emplace(label, static_cast<std::int64_t>(dense.size()));
        out.push_back(it->second);
    }
    return out;
}

} // namespace sonexa
