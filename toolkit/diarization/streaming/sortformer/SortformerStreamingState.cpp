/*
 * Builds an empty stream memory with its buffers reserved and empties one again, resetting each
 * length together with the frames it counts.
 */
#include "toolkit/diarization/streaming/sortformer/SortformerStreamingState.h"

namespace sonexa {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(std::size_t(config.preEncoderDims), 0.0f) {
    spkcache.reserve(std::size_t((config.spkcacheLen + config.spkcacheUpdatePeriod) * config.preEncoderDims));
    fifo.reserve(std::size_t((config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

void SortformerStreamingState::clear() {
    spkcache.clear();
    spkcacheLength = 0;
    spkcachePreds.reset();
    fifo.clear();
    fifoLength = 0;
    fifoPreds.reset();
    // Leaves no elements at all, unlike the constructor's preEncoderDims zeros.
    meanSilenceEmbedding.clear();
    silenceFrameCount = 0;
}

} // namespace sonexa
