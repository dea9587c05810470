// The numeric steps around clustering: usable embeddings, one centroid per speaker, final labels by
// cosine similarity, and the labels laid out per window and local speaker.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "platform/dsp/MatrixOps.h"
#include "platform/dsp/VectorOps.h"
#include "toolkit/diarization/offline/OfflineDiarizerManager.h"

namespace sonexa {

// Keeps the ascending indices of embeddings without NaN or infinity. If none qualifies, all
// indices are returned, so the result is empty only when the input is. An embedding with no values
// passes the test.
std::vector<std::size_t> OfflineDiarizerManager::validEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings) {
    std::vector<std::size_t> usable;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& values = embeddings[i].embedding256;
        if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) usable.push_back(i);
    }
    if (usable.empty())
        for (std::size_t i = 0; i < embeddings.size(); ++i) usable.push_back(i);
    return usable;
}

std::vector<std::vector<double>> OfflineDiarizerManager::selectRows(const std::vector<std::size_t>& indices,
                                                                    const std::vector<std::vector<double>>& rows) {
    std::vector<std::vector<double>> picked;
    picked.reserve(indices.size());
    // at() throws std::out_of_range for an index beyond rows rather than reading past the end.
    for (const auto index : indices) picked.push_back(rows.at(index));
    return picked;
}

// Picks the first usable source of centroids: those of an adjusted VBx result, then means weighted
// by gamma, then plain means by label. The map leads from a cluster's label to its position in the
// returned list, and the two can differ once clusters are left out.
std::pair<std::vector<std::vector<double>>, std::map<std::int64_t, std::size_t>> OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& rows, const VBxOutput& vbx, const std::vector<std::int64_t>& labels) {
    if (rows.empty()) return {};
    if (vbx.wasAdjusted && !vbx.centroids.empty()) {
        std::map<std::int64_t, std::size_t> positions;
        // Adjusted centroids are used as they stand, so label and position coincide.
        for (std::size_t k = 0; k < vbx.centroids.size(); ++k) positions[static_cast<std::int64_t>(k)] = k;
        return {vbx.centroids, positions};
    }
    if (!vbx.gamma.empty() && !vbx.pi.empty()) {
        std::vector<std::vector<double>> centroids;
        std::map<std::int64_t, std::size_t> positions;
        const std::size_t d = rows.front().size();
        // Row j of gamma weights row j of the embeddings; surplus entries in the longer list are
        // ignored.
        const std::size_t count = std::min(rows.size(), vbx.gamma.size());
        for (std::size_t k = 0; k < vbx.pi.size(); ++k) {
            // Clusters with negligible prior are dropped and the rest move up: pi of 0.6, 0, 0.4
            // gives the map 0 to 0 and 2 to 1. The negated test also drops a NaN prior.
            if (!(vbx.pi[k] > 1e-7)) continue;
            std::vector<double> sum(d, 0.0);
            double weight = 0;
            for (std::size_t j = 0; j < count; ++j) {
                // A gamma row too short to have column k counts as weight 0, and the next test
                // skips zero, negative and NaN weights.
                const double w = k < vbx.gamma[j].size() ? vbx.gamma[j][k] : 0.0;
                if (!(w > 0)) continue;
                platform::dsp::axpy(d, w, rows[j].data(), sum.data());
                weight += w;
            }
            // Divides by the weight actually gathered. Rows (4, 0) and (0, 4) with weights 0.75
            // and 0.25 give (3, 1) over 1. A cluster that gathered none keeps a zero centroid and
            // still takes its position.
            if (weight > 0)
                platform::dsp::vsdiv(sum.data(), weight, sum.data(), d);
            else
                std::fill(sum.begin(), sum.end(), 0.0);
            positions[static_cast<std::int64_t>(k)] = centroids.size();
            centroids.push_back(std::move(sum));
        }
        if (!centroids.empty()) return {centroids, positions};
    }
    return centroidsFromLabels(rows, labels);
}

// Averages the rows of each label. The ordered map sets the positions by ascending label: labels
// 5, 2, 5 put label 2 at position 0 and label 5 at position 1. Lists of different lengths give an
// empty result.
std::pair<std::vector<std::vector<double>>, std::map<std::int64_t, std::size_t>>
OfflineDiarizerManager::centroidsFromLabels(const std::vector<std::vector<double>>& rows,
                                            const std::vector<std::int64_t>& labels) {
    if (rows.empty() || labels.size() != rows.size()) return {};
    std::map<std::int64_t, std::pair<std::vector<double>, std::int64_t>> sums;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The first row seen for a label fixes the centroid's length. Later longer rows are cut to
        // it; shorter ones add nothing to the tail but still count in the divisor.
        auto [it, inserted] = sums.try_emplace(labels[i], std::vector<double>(rows[i].size(), 0.0), 0);
        platform::dsp::axpy(std::min(rows[i].size(), it->second.first.size()), 1.0, rows[i].data(), it->second.first.data());
        ++it->second.second;
    }
    std::vector<std::vector<double>> centroids;
    std::map<std::int64_t, std::size_t> positions;
    for (auto& [label, entry] : sums) {
        auto& [sum, count] = entry;
        if (count > 0) platform::dsp::vsmul(sum.data(), 1.0 / static_cast<double>(count), sum.data(), sum.size());
        positions[label] = centroids.size();
        centroids.push_back(std::move(sum));
    }
    return {centroids, positions};
}

// The mean is wrapped in an outer list so it has the same shape as a centroid list with a single
// speaker. No rows give an empty list.
std::vector<std::vector<double>> OfflineDiarizerManager::meanEmbedding(const std::vector<std::vector<double>>& rows) {
    if (rows.empty()) return {};
    std::vector<double> mean(rows.front().size(), 0.0);
    for (const auto& row : rows) platform::dsp::axpy(std::min(row.size(), mean.size()), 1.0, row.data(), mean.data());
    platform::dsp::vsmul(mean.data(), 1.0 / static_cast<double>(rows.size()), mean.data(), mean.size());
    return {mean};
}

std::vector<std::vector<double>> OfflineDiarizerManager::normalizeRows(std::vector<std::vector<double>> rows) {
    for (auto& row : rows) {
        if (row.empty()) continue;
        const double squared = platform::dsp::dotpr(row.data(), row.data(), row.size());
        // Zero rows and rows whose squared length is NaN stay unchanged, since neither can be
        // scaled to unit length.
        if (squared <= 0 || std::isnan(squared)) continue;
        platform::dsp::vsmul(row.data(), 1.0 / std::sqrt(squared), row.data(), row.size());
    }
    return rows;
}

// Only the row is normalised here; the centroids must already be, or the dot product is not a
// cosine. Row (3, 4) becomes (0.6, 0.8) and scores 0.6 against (1, 0) and 0.8 against (0, 1), so
// index 1 is returned. An empty centroid list also returns 0.
std::size_t OfflineDiarizerManager::nearestCentroidIndex(const std::vector<double>& row,
                                                         const std::vector<std::vector<double>>& normalizedCentroids) {
    const auto normalised = normalizeRows({row}).front();
    double best = -std::numeric_limits<double>::infinity();
    std::size_t index = 0;
    for (std::size_t k = 0; k < normalizedCentroids.size(); ++k) {
        const auto& centroid = normalizedCentroids[k];
        // An incomparable pair scores 0, the same as orthogonal vectors.
        const double score = centroid.size() == normalised.size() && !normalised.empty()
                                 ? platform::dsp::dotpr(normalised.data(), centroid.data(), normalised.size())
                                 : 0.0;
        // Strict comparison keeps the lowest index on a tie and never lets a NaN score win.
        if (best < score) {
            best = score;
            index = k;
        }
    }
    return index;
}

// The labels returned are positions in normalizedCentroids, not the original cluster labels that
// computeCentroids maps from.
std::vector<std::int64_t> OfflineDiarizerManager::assignToNearestCentroid(
    const std::vector<std::vector<double>>& rows, const std::vector<std::vector<double>>& normalizedCentroids) {
    std::vector<std::int64_t> labels;
    labels.reserve(rows.size());
    for (const auto& row : rows) labels.push_back(static_cast<std::int64_t>(nearestCentroidIndex(row, normalizedCentroids)));
    return labels;
}

std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& embeddings,
    const std::vector<std::int64_t>& labels, std::size_t centroidCount) {
    const auto chunks = static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numChunks));
    const auto speakers = static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers));
    // -2 marks a local speaker without a label in that window; real labels are never negative, so
    // the two cannot be confused.
    std::vector<std::vector<std::int64_t>> matrix(chunks, std::vector<std::int64_t>(speakers, -2));
    for (std::size_t i = 0; i < std::min(embeddings.size(), labels.size()); ++i) {
        const std::int64_t c = embeddings[i].chunkIndex, s = embeddings[i].speakerIndex, label = labels[i];
        // Entries pointing outside the matrix or past the centroids are skipped, which leaves
        // their cell at -2. The signed checks come first because a negative value cast to size_t
        // would turn huge.
        if (c < 0 || static_cast<std::size_t>(c) >= chunks || s < 0 || static_cast<std::size_t>(s) >= speakers ||
            label < 0 || static_cast<std::size_t>(label) >= centroidCount)
            continue;
        // If two embeddings share a chunk and speaker, the later one in the list wins.
        matrix[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)] = label;
    }
    return matrix;
}

} // namespace sonexa
