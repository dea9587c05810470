#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "toolkit/shared/ml/SortformerConfig.h"

namespace sonexa {

// The memory the model sees with every chunk: the speaker cache and the FIFO of recent frames (both
// frame-major embeddings, with their probabilities) and the running mean of silent embeddings.
// Thread rule: a plain value.
struct SortformerStreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    std::int64_t silenceFrameCount = 0;

    SortformerStreamingState() = default;
    // Empty memories with their working room reserved, a zero silence mean.
    explicit SortformerStreamingState(const SortformerConfig& config);
    // Everything emptied; only a placeholder until the next fresh state.
    void clear();
};

// What one memory update reports: the chunk's own frames (confirmed) and its look-ahead frames
// (tentative), frame-major.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers = 4;

    std::int64_t confirmedFrameCount() const { return std::int64_t(confirmed.size()) / numSpeakers; }
    std::int64_t tentativeFrameCount() const { return std::int64_t(tentative.size()) / numSpeakers; }
};

} // namespace sonexa
