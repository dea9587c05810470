#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace sonexa {

// What the transducer's prediction network carries from one decoding call to the next: its LSTM
// arrays (float32 [layers, 1, 640], 64-byte aligned), the last token fed to it, its cached output
// for that token and how far the previous call ran past its frames.
// Thread rule: owned by one caller. Copies share the two arrays, which the prediction network
// writes in place, so a state must never serve two decoding calls at once.
struct TdtDecoderState {
    std::shared_ptr<platform::MLMultiArray> hiddenState;
    std::shared_ptr<platform::MLMultiArray> cellState;
    std::optional<std::int64_t> lastToken;
    std::shared_ptr<platform::MLMultiArray> predictorOutput; // null when nothing is cached
    std::optional<std::int64_t> timeJump;

    // Two zeroed arrays; throws ANEMemoryUtils::ANEMemoryError when they cannot be made.
    explicit TdtDecoderState(std::int64_t decoderLayers = 2);
    // The same, for callers that pass errors on: any failure becomes
    // ASRError.processingFailed("Failed to allocate decoder state: " + its description).
    static TdtDecoderState make(std::int64_t decoderLayers);

    // Zeroes both arrays and forgets the token, the cached output and the time jump.
    void reset();
    // Takes "h_out" and "c_out" of a prediction-network output as the arrays, where present.
    void update(const platform::MLFeatureProvider& output);
};

} // namespace sonexa
