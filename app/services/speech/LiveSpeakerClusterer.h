#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace parlora {

// Online speaker labels of one live track: each embedding joins the most similar speaker seen so far
// (cosine similarity at least 0.1) or opens a new one. The first speaker may carry a fixed label
// ("You" on the microphone); the others are "Speaker A" ... "Speaker Z", then "Speaker AA", ... so a
// label never names two speakers. Nothing is stored on disk.
// Thread rule: every member may be called from any thread; calls are serialised by one lock.
class LiveSpeakerClusterer {
public:
    static constexpr float mergeThreshold = 0.1f;
    static constexpr float centroidLearningRate = 0.5f;

    // The label of the embedding's speaker; "?" for an empty embedding (nothing changes then).
    std::string assignEmbedding(std::span<const float> embedding);
    // Forgets every speaker; the next new speaker takes `firstClusterLabel` when given.
    void reset(std::optional<std::string> firstClusterLabel);
    // A speaker named already (by the analysis of a whole recording): later embeddings may join it,
    // and no new speaker takes its label. Nothing for an empty embedding.
    void addKnownSpeaker(const std::string& label, std::span<const float> embedding);

    std::size_t clusterCount() const;

private:
    struct Cluster {
        std::vector<float> centroid;
        std::string label;
        std::int64_t hits = 1;
    };
    void updateCentroid(std::size_t index, std::span<const float> embedding);

    mutable std::mutex mutex_;
    std::vector<Cluster> clusters_;
    std::int64_t nextLabelIndex_ = 0;
    std::optional<std::string> firstClusterLabel_;
};

} // namespace parlora
