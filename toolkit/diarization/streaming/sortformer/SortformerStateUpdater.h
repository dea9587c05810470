#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/diarization/streaming/sortformer/SortformerStreamingState.h"
#include "toolkit/shared/ml/SortformerConfig.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Keeps the FIFO and the speaker cache of a stream after every model prediction and cuts out the
// chunk's confirmed and tentative probabilities. An overflowing FIFO moves its oldest frames into the
// cache (silent ones feed the mean silence embedding); an overflowing cache is compressed back to its
// capacity by keeping each speaker's best-scored frames and a few silence frames per speaker.
// Thread rule: holds no state; the state passed in belongs to the caller.
class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(SortformerConfig config);

    // `chunkEmbeddings`: the chunk's embedding frames with both contexts (preEncoderDims values each);
    // `predictions`: the model's probabilities of cache, FIFO and chunk frames. Contexts in model
    // frames. Throws SortformerError (insufficientChunkLength, insufficientPredsLength).
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, const std::vector<float>& chunkEmbeddings,
                                          const std::vector<float>& predictions, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    // Compresses a cache holding more than spkcacheLen frames (with its probabilities) to exactly
    // spkcacheLen frames.
    void compressSpkcache(SortformerStreamingState& state) const;

    // Per-frame, per-speaker compression scores before any boost (frame-major).
    std::vector<float> compressionScores(const std::vector<float>& predictions, std::int64_t frames) const;

    const SortformerConfig& config() const { return config_; }

private:
    AppLogger logger_{"SortformerStateUpdater"};
    SortformerConfig config_;
};

} // namespace sonexa
