#pragma once

#include "engine/decoding/LogitsFiltering.h"

namespace auralex {

// Forbids a fixed list of tokens at every step. Ids outside the vocabulary are ignored.
class SuppressTokensFilter : public LogitsFiltering {
public:
    explicit SuppressTokensFilter(std::vector<int64_t> suppressTokens);
    std::shared_ptr<platform::MLMultiArray> filterLogits(std::shared_ptr<platform::MLMultiArray> logits,
                                                         const std::vector<int64_t>& tokens) override;

    const std::vector<int64_t> suppressTokens;
};

} // namespace auralex
