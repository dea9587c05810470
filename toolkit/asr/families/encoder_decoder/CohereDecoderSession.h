#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

namespace sonexa {

// The state of one greedy decoding over the decoder of CoherePipeline (feature names and shapes
// there): the sixteen caches and the cross-attention mask, handed from
// one decoder call to the next without copying.
// Thread rule: owned by one decoding; not shared.
class CohereDecoderSession {
public:
    CohereDecoderSession(const platform::MLModel& decoder, std::shared_ptr<platform::MLMultiArray> hiddenStates,
                         int validLength, bool fixedLengthMask);

    // One decoder call; returns the logits as single-precision scores.
    std::vector<float> step(int token, int position);
    // Takes the updated caches of the last call as the inputs of the next one.
    void handOnCaches();

    platform::MLMultiArrayDataType cacheType() const { return cacheType_; }
    const platform::MLMultiArray& crossAttentionMask() const { return *crossMask_; }
    const std::vector<std::shared_ptr<platform::MLMultiArray>>& keyCaches() const { return keys_; }
    const std::vector<std::shared_ptr<platform::MLMultiArray>>& valueCaches() const { return values_; }

private:
    const platform::MLModel& decoder_;
    std::shared_ptr<platform::MLMultiArray> hiddenStates_;
    bool fixedLengthMask_;
    platform::MLMultiArrayDataType cacheType_;
    std::shared_ptr<platform::MLMultiArray> crossMask_;
    std::vector<std::shared_ptr<platform::MLMultiArray>> keys_;
    std::vector<std::shared_ptr<platform::MLMultiArray>> values_;
    std::vector<std::string> keyNames_, valueNames_, keyOutNames_, valueOutNames_;
    std::shared_ptr<platform::MLFeatureProvider> lastOutput_;
};

} // namespace sonexa
