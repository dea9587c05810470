/*
 * Sorts voice embeddings into speakers as they arrive. Each one is compared with the centroids of
 * all clusters; the best match above the threshold is pulled towards it, otherwise a new cluster
 * opens under a free label. Speakers added by name sit in the same list, so they take part in
 * matching and block their labels.
 */
#include "app/services/speech/LiveSpeakerClusterer.h"

#include <algorithm>
#include <limits>

#include "app/model/SpeakerDirectory.h"
#include "app/services/speech/SpeakerLetters.h"

namespace parlora {

std::string LiveSpeakerClusterer::assignEmbedding(std::span<const float> embedding) {
    if (embedding.empty()) return "?";
    std::lock_guard lock(mutex_);
    std::optional<std::size_t> best;
    float bestSimilarity = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < clusters_.size(); ++i) {
        const float similarity = SpeakerDirectory::cosineSimilarity(clusters_[i].centroid, embedding);
        // Strictly greater, so on a tie the earlier cluster wins.
        if (similarity > bestSimilarity) {
            bestSimilarity = similarity;
            best = i;
        }
    }
    if (best && bestSimilarity >= mergeThreshold) {
        updateCentroid(*best, embedding);
        return clusters_[*best].label;
    }
    std::string label;
    // The fixed label goes only to a speaker opening an empty list; after a known speaker was
    // added, new voices get letters.
    if (clusters_.empty() && firstClusterLabel_) {
        label = *firstClusterLabel_;
    } else {
        const auto taken = [this](const std::string& name) {
            return std::any_of(clusters_.begin(), clusters_.end(), [&](const Cluster& c) { return c.label == name; });
        };
        // If "Speaker A" was added as known, the first pass finds it taken and the second yields
        // "Speaker B".
        do {
            label = "Speaker " + speakerLetters(nextLabelIndex_);
            ++nextLabelIndex_;
        } while (taken(label));
    }
    clusters_.push_back({std::vector<float>(embedding.begin(), embedding.end()), label, 1});
    return label;
}

void LiveSpeakerClusterer::addKnownSpeaker(const std::string& label, std::span<const float> embedding) {
    if (embedding.empty()) return;
    std::lock_guard lock(mutex_);
    clusters_.push_back({std::vector<float>(embedding.begin(), embedding.end()), label, 1});
}

void LiveSpeakerClusterer::updateCentroid(std::size_t index, std::span<const float> embedding) {
    Cluster& cluster = clusters_[index];
    // An embedding of another length leaves the centroid and the hits as they were.
    if (cluster.centroid.size() != embedding.size()) return;
    // At rate 0.5 a value of 0.2 meeting 0.6 becomes 0.4, so the latest embedding weighs as much
    // as all earlier ones together.
    for (std::size_t i = 0; i < embedding.size(); ++i)
        cluster.centroid[i] = (1 - centroidLearningRate) * cluster.centroid[i] + centroidLearningRate * embedding[i];
    ++cluster.hits;
}

void LiveSpeakerClusterer::reset(std::optional<std::string> firstClusterLabel) {
    std::lock_guard lock(mutex_);
    clusters_.clear();
    nextLabelIndex_ = 0;
    firstClusterLabel_ = std::move(firstClusterLabel);
}

std::size_t LiveSpeakerClusterer::clusterCount() const {
    std::lock_guard lock(mutex_);
    return clusters_.size();
}

} // namespace parlora
