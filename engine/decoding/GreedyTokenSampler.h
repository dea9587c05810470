#pragma once

#include "engine/core/DecodingOptions.h"
#include "engine/decoding/TokenSampling.h"

#include <functional>
#include <utility>

namespace auralex {

// The engine's sampler. At temperature 0 it takes the most probable token; above 0 it draws among
// the `topK` most probable tokens of the temperature-scaled softmax. Only `topK` of the options is read.
// Thread rule: one decode at a time.
class GreedyTokenSampler : public TokenSampling {
public:
    // Uniform numbers in [0, 1); the default draws from a randomly seeded generator.
    using RandomSource = std::function<double()>;

    GreedyTokenSampler(platform::Float16 temperature, int64_t eotToken, DecodingOptions decodingOptions,
                       RandomSource random = {});

    SamplingResult update(const std::vector<int64_t>& tokens, const platform::MLMultiArray& logits,
                          const std::vector<float>& logProbs) override;
    // Appends the end token with log-probability 0 unless the list already ends with it.
    SamplingResult finalize(const std::vector<int64_t>& tokens, const std::vector<float>& logProbs) override;
    std::optional<float> temperature() const override { return static_cast<float>(temperature_); }

    // The chosen token and its log-probability. A top-k outside 1 ... V is clamped into that range.
    std::pair<int64_t, float> sample(const platform::MLMultiArray& logits);

    int64_t eotToken;
    DecodingOptions decodingOptions;

private:
    platform::Float16 temperature_;
    RandomSource random_;
    std::vector<float> scratch_;
};

} // namespace auralex
