/*
 * Takes over the decoder's working arrays and rewinds the cache length and both masks in place
 * between passes. Arrays that are null are skipped.
 */
#include "engine/core/DecodingInputs.h"

#include <algorithm>

namespace auralex {

DecodingInputs::DecodingInputs(std::vector<int64_t> initialPrompt, Array inputIds, Array cacheLength, Array keyCache,
                               Array valueCache, Array alignmentWeights, Array kvCacheUpdateMask,
                               Array decoderKeyPaddingMask, Array prefillKeyCache, Array prefillValueCache)
    : keyCache(std::move(keyCache)),
      valueCache(std::move(valueCache)),
      alignmentWeights(std::move(alignmentWeights)),
      kvCacheUpdateMask(std::move(kvCacheUpdateMask)),
      decoderKeyPaddingMask(std::move(decoderKeyPaddingMask)),
      prefillKeyCache(std::move(prefillKeyCache)),
      prefillValueCache(std::move(prefillValueCache)),
      initialPrompt_(std::move(initialPrompt)),
      inputIds_(std::move(inputIds)),
      cacheLength_(std::move(cacheLength)) {}

// With P = 3 and N = 8, the padding mask gets 0 at positions 0 to 3 and -10000 at 4 to 7, and the
// update mask gets its single 1 at position 3.
void DecodingInputs::reset(int64_t prefilledCacheSize, int64_t maxTokenContext) {
    if (cacheLength_) cacheLength_->setValue(int64_t{0}, static_cast<double>(prefilledCacheSize));

    const int64_t context = std::max<int64_t>(maxTokenContext, 0);
    if (decoderKeyPaddingMask) {
        const int64_t end = std::min(context, decoderKeyPaddingMask->count());
        for (int64_t i = 0; i < end; ++i) {
            // Position P itself is open because the next step writes its token there and must
            // attend to it.
            decoderKeyPaddingMask->setValue(i, i <= prefilledCacheSize ? 0.0 : maskedPosition);
        }
    }
    if (kvCacheUpdateMask) {
        const int64_t end = std::min(context, kvCacheUpdateMask->count());
        // Keeps the 1 inside the context: P = 224 with N = 224 marks position 223.
        const int64_t written = std::min(prefilledCacheSize, context - 1);
        for (int64_t i = 0; i < end; ++i) kvCacheUpdateMask->setValue(i, i == written ? 1.0 : 0.0);
    }
}

} // namespace auralex
