#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/diarization/offline/DiarizationSignposter.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// First, hard clustering of speaker embeddings: centroid linkage over the L2-normalised embeddings,
// cut at the Euclidean distance that matches a cosine-similarity threshold on unit vectors.
// A failing linkage (a NaN embedding, no memory) degrades to one cluster per embedding.
// Thread rule: immutable; one value may run any number of clusterings, from any thread.
class AHCClustering {
public:
    explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC"), DiarizationSignposter signposter = {})
        : logger_(std::move(logger)), signposter_(std::move(signposter)) {}

    // Dense labels from 0 in order of first appearance; every embedding must have the first one's length.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddings, double threshold) const;

    // sqrt(2 - 2t) for a cosine t in [-1, 1]; t outside is clamped (with a debug log); NaN cuts nothing.
    double cosineToDistance(double threshold) const;
    // Flat clusters of the n - 1 linkage rows (4 values each) at a distance: a merged node at or
    // below it labels its whole subtree; labels are in traversal order, right child first.
    static std::vector<std::int64_t> cutTree(const std::vector<double>& rows, std::int64_t n, double distance);
    // Dense labels 0, 1, 2, ... in order of first appearance.
    static std::vector<std::int64_t> relabel(const std::vector<std::int64_t>& labels);

private:
    AppLogger logger_;
    DiarizationSignposter signposter_;
};

} // namespace sonexa
