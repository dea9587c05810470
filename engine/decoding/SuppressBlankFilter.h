#pragma once

#include "engine/core/SpecialTokens.h"
#include "engine/decoding/LogitsFiltering.h"

namespace auralex {

// Forbids a blank start: at the first sampled position (exactly `sampleBegin` tokens so far) the
// whitespace and end tokens are suppressed.
class SuppressBlankFilter : public LogitsFiltering {
public:
    SuppressBlankFilter(SpecialTokens specialTokens, int64_t sampleBegin);
    std::shared_ptr<platform::MLMultiArray> filterLogits(std::shared_ptr<platform::MLMultiArray> logits,
                                                         const std::vector<int64_t>& tokens) override;

    const SpecialTokens specialTokens;
    const int64_t sampleBegin;
};

} // namespace auralex
