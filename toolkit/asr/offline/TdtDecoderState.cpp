/*
 * Makes, clears and refreshes the arrays and cached values that one decoding call leaves for the
 * next.
 */
#include "toolkit/asr/offline/TdtDecoderState.h"

#include "toolkit/shared/ml/ANEMemoryUtils.h"
#include "toolkit/shared/ml/ASRError.h"
#include "toolkit/shared/ml/MLArrayCache.h"

namespace sonexa {

namespace {

std::shared_ptr<platform::MLMultiArray> zeroedState(std::int64_t layers) {
    auto array = ANEMemoryUtils::createAlignedArray({layers, 1, 640}, platform::MLMultiArrayDataType::float32, true);
    fill(*array, 0);
    return array;
}

} // namespace

TdtDecoderState::TdtDecoderState(std::int64_t decoderLayers)
    : hiddenState(zeroedState(decoderLayers)), cellState(zeroedState(decoderLayers)) {}

TdtDecoderState TdtDecoderState::make(std::int64_t decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& error) {
        throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") + error.what());
    }
}

void TdtDecoderState::reset() {
    // Writes into the existing arrays, so a copy of this state that shares them is zeroed too,
    // while that copy's token, cached output and time jump stay.
    fill(*hiddenState, 0);
    fill(*cellState, 0);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const platform::MLFeatureProvider& output) {
    // An output without this array keeps the present one. Only the pointer is replaced, so copies
    // of the state still hold the old array.
    if (auto h = output.featureValue("h_out"); h && h->multiArrayValue()) hiddenState = h->multiArrayValue();
    if (auto c = output.featureValue("c_out"); c && c->multiArrayValue()) cellState = c->multiArrayValue();
}

} // namespace sonexa
