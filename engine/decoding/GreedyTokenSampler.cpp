/*
 * Turns one step's logits into the next token and its log-probability. update samples and returns
 * copies of both lists, each one entry longer, with a flag that is true when the end token was
 * chosen; finalize closes a list without looking at logits. Sampling above temperature 0
 * overwrites a scratch buffer that the object keeps between calls, so two calls must not overlap.
 */
#include "engine/decoding/GreedyTokenSampler.h"

#include "engine/core/WhisperError.h"
#include "engine/decoding/HalfMath.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace auralex {

namespace {

// Each thread seeds its own generator on its first draw, so threads share no generator state and
// runs are not repeatable; pass a RandomSource where they must be.
double systemUniform() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

} // namespace

GreedyTokenSampler::GreedyTokenSampler(platform::Float16 temperature, int64_t eotToken, DecodingOptions decodingOptions,
                                       RandomSource random)
    : eotToken(eotToken),
      decodingOptions(std::move(decodingOptions)),
      temperature_(temperature),
      random_(random ? std::move(random) : RandomSource(systemUniform)) {}

std::pair<int64_t, float> GreedyTokenSampler::sample(const platform::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (logits.dataType() != platform::MLMultiArrayDataType::float16 || shape.empty() || shape.back() < 1) {
        throw WhisperError(WhisperError::Kind::decodingLogitsFailed, "Logits must be float16 of shape [1, 1, V]");
    }
    const int64_t size = shape.back();
    const int64_t stride = logits.strides().back();
    const auto* values = logits.data<platform::Float16>();
    const float* table = half::conversionTable();

    // Temperature 0 is handled apart because the scaling below divides by the temperature.
    if (static_cast<float>(temperature_) == 0.0f) {
        const int64_t token = half::argMax(values, size, stride);
        const float logProb = half::logSoftmaxAt(values, size, stride, token);
        return {token, logProb};
    }

    // Scaled in half precision, as the scores themselves are; the softmax in single precision.
    const float factor = static_cast<float>(static_cast<platform::Float16>(1.0f / static_cast<float>(temperature_)));
    scratch_.resize(static_cast<std::size_t>(size));
    float top = -INFINITY;
    for (int64_t i = 0; i < size; ++i) {
        const float scaled = static_cast<float>(static_cast<platform::Float16>(half::toFloat(values[i * stride], table) * factor));
        scratch_[i] = scaled;
        top = std::max(top, scaled);
    }
    // With a finite top, the largest term becomes exp(0) = 1, so no exponential overflows; the
    // shift cancels out in the division by the sum.
    double sum = 0;
    for (float& value : scratch_) {
        value = std::exp(value - top);
        sum += value;
    }
    const float norm = static_cast<float>(sum);
    const auto k = static_cast<std::size_t>(std::clamp<int64_t>(decodingOptions.topK, 1, size));
    // The k most probable ids, most probable first (equal ones by id).
    std::vector<int64_t> best;
    // One slot more than k, because an id is inserted before the worst one is dropped.
    best.reserve(k + 1);
    auto better = [this](int64_t a, int64_t b) { return scratch_[a] > scratch_[b] || (scratch_[a] == scratch_[b] && a < b); };
    for (int64_t i = 0; i < size; ++i) {
        if (best.size() == k && !better(i, best.back())) continue;
        best.insert(std::upper_bound(best.begin(), best.end(), i, better), i);
        if (best.size() > k) best.pop_back();
    }
    double total = 0;
    for (int64_t id : best) total += scratch_[id] / norm;
    // The draw is scaled to the kept ids' own total, which may be below 1. With 0.5 and 0.3 kept,
    // a draw of 0.75 gives threshold 0.6; the running sum passes it at 0.8, so the second id is
    // chosen.
    const double threshold = random_() * total;
    // Index 0, the most probable id, stands if the running sum never passes the threshold.
    std::size_t chosen = 0;
    double running = 0;
    for (std::size_t i = 0; i < best.size(); ++i) {
        running += scratch_[best[i]] / norm;
        if (running > threshold) {
            chosen = i;
            break;
        }
    }
    const int64_t token = best[chosen];
    // The probability is taken over the whole scaled vocabulary, not rescaled to the top k.
    return {token, std::log(scratch_[token] / norm)};
}

SamplingResult GreedyTokenSampler::update(const std::vector<int64_t>& tokens, const platform::MLMultiArray& logits,
                                          const std::vector<float>& logProbs) {
    const auto [token, logProb] = sample(logits);
    SamplingResult result{tokens, logProbs, token == eotToken};
    result.tokens.push_back(token);
    result.logProbs.push_back(logProb);
    return result;
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<int64_t>& tokens, const std::vector<float>& logProbs) {
    SamplingResult result{tokens, logProbs, true};
    // The empty check must come first, as back() is undefined on an empty vector.
    if (result.tokens.empty() || result.tokens.back() != eotToken) {
        result.tokens.push_back(eotToken);
        result.logProbs.push_back(0);
    }
    return result;
}

} // namespace auralex
