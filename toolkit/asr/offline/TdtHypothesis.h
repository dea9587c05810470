#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "toolkit/asr/offline/TdtDecoderState.h"

namespace sonexa {

// The result of one decoding call; the four per-token lists always have one entry per token.
// Thread rule: a plain value (its state shares the caller's arrays).
struct TdtHypothesis {
    float score = 0;
    std::vector<std::int64_t> ySequence;
    TdtDecoderState decoderState;
    // Encoder frame of each token plus the call's global frame offset.
    std::vector<std::int64_t> timestamps;
    // Frame advance used after each token.
    std::vector<std::int64_t> tokenDurations;
    std::vector<float> tokenConfidences;
    // Absent when the call returned before decoding.
    std::optional<std::int64_t> lastToken;

    explicit TdtHypothesis(TdtDecoderState state) : decoderState(std::move(state)) {}
};

} // namespace sonexa
