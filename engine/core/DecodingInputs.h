#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace auralex {

// How decoders see their working arrays.
class DecodingInputsType {
public:
    virtual ~DecodingInputsType() = default;

    virtual const std::vector<int64_t>& initialPrompt() const = 0;
    virtual void setInitialPrompt(std::vector<int64_t> prompt) = 0;
    virtual const std::shared_ptr<platform::MLMultiArray>& inputIds() const = 0;
    virtual void setInputIds(std::shared_ptr<platform::MLMultiArray> array) = 0;
    virtual const std::shared_ptr<platform::MLMultiArray>& cacheLength() const = 0;
    virtual void setCacheLength(std::shared_ptr<platform::MLMultiArray> array) = 0;
    // Prepares the masks for a new pass over the same arrays: P positions already hold the
    // prefilled cache, N is the decoder's token context.
    virtual void reset(int64_t prefilledCacheSize, int64_t maxTokenContext) = 0;
};

// The decoder's working arrays for one transcription, changed in place from step to step.
// With E the cache embedding size, L the token context and D the encoder output size:
// inputIds and cacheLength [1] int32; keyCache, valueCache and the prefill caches
// [1, E, 1, L] float16; alignmentWeights [L, D] float16; kvCacheUpdateMask [1, L] int32;
// decoderKeyPaddingMask [1, L] float16 (0 for positions to attend to, -10000 for the rest).
// Thread rule: one decoding pass at a time.
class DecodingInputs : public DecodingInputsType {
public:
    using Array = std::shared_ptr<platform::MLMultiArray>;

    DecodingInputs(std::vector<int64_t> initialPrompt, Array inputIds, Array cacheLength, Array keyCache, Array valueCache,
                   Array alignmentWeights, Array kvCacheUpdateMask, Array decoderKeyPaddingMask, Array prefillKeyCache,
                   Array prefillValueCache);

    const std::vector<int64_t>& initialPrompt() const override { return initialPrompt_; }
    void setInitialPrompt(std::vector<int64_t> prompt) override { initialPrompt_ = std::move(prompt); }
    const Array& inputIds() const override { return inputIds_; }
    void setInputIds(Array array) override { inputIds_ = std::move(array); }
    const Array& cacheLength() const override { return cacheLength_; }
    void setCacheLength(Array array) override { cacheLength_ = std::move(array); }

    // cacheLength[0] = P; for positions i below N the padding mask is 0 where i <= P and -10000
    // after, and the update mask is 1 at P (at N - 1 when P >= N) and 0 elsewhere. Positions
    // from N on, the caches, alignment weights, input ids and prompt stay as they are. A
    // negative N counts as 0, and N never reaches past a mask's end.
    void reset(int64_t prefilledCacheSize, int64_t maxTokenContext) override;

    Array keyCache;
    Array valueCache;
    Array alignmentWeights;
    Array kvCacheUpdateMask;
    Array decoderKeyPaddingMask;
    Array prefillKeyCache;
    Array prefillValueCache;

    // The padding value of positions the decoder must not attend to.
    static constexpr double maskedPosition = -10000.0;

private:
    std::vector<int64_t> initialPrompt_;
    Array inputIds_;
    Array cacheLength_;
};

} // namespace auralex
