#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace auralex {

// The token list after one sampling step, one log-probability per token, and whether decoding ended.
struct SamplingResult {
    std::vector<int64_t> tokens;
    std::vector<float> logProbs;
    bool completed = false;

    bool operator==(const SamplingResult&) const = default;
};

// Chooses the next token from a step's filtered logits (float16 [1, 1, V]) and closes the list
// when decoding ends. The lists travel through the calls; a sampler keeps none of them.
class TokenSampling {
public:
    virtual ~TokenSampling() = default;
    // The lists with the chosen token and its log-probability appended.
    virtual SamplingResult update(const std::vector<int64_t>& tokens, const platform::MLMultiArray& logits,
                                  const std::vector<float>& logProbs) = 0;
    virtual SamplingResult finalize(const std::vector<int64_t>& tokens, const std::vector<float>& logProbs) = 0;
    // The temperature the sampler draws at; absent for one that has none (a decode then reports
    // the options' temperature).
    virtual std::optional<float> temperature() const = 0;
};

} // namespace auralex
