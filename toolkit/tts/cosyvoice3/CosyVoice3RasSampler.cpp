/*
 * Picks one token id per call from a logits row, using a small deterministic generator. A call
 * first serves the replay queue; after that it applies softmax, draws from the most likely ids,
 * and redraws from the whole row if the pick is too frequent in the recent tokens. The caller
 * keeps the history and passes it in, so the sampler carries over just its generator and queue
 * position. Equal seeds and inputs give equal sequences.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3RasSampler.h"

#include "toolkit/tts/common/CosyVoice3Error.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sonexa {

std::uint64_t SplitMix64::next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

float SplitMix64::nextUniform() {
    // A float holds 24 significant bits exactly, so nothing rounds up to 1; the largest result is
    // 1 - 2^-24.
    return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f);
}

CosyVoice3RasSampler::CosyVoice3RasSampler(float topP, int topK, int winSize, float tauR, int vocabSize,
                                           std::uint64_t seed)
    : topP_(topP), topK_(topK), winSize_(winSize), tauR_(tauR), vocabSize_(vocabSize),
      rng_(seed == 0 ? 0xDEADBEEFULL : seed) {}

void CosyVoice3RasSampler::setReplayTokens(std::vector<std::int32_t> tokens) {
    seedQueue_ = std::move(tokens);
    seedIdx_ = 0;
}

std::int32_t CosyVoice3RasSampler::sample(std::span<const float> logits, std::span<const std::int32_t> decoded) {
    // Comes before the length check, so replayed steps ignore the logits entirely.
    if (seedIdx_ < seedQueue_.size()) return seedQueue_[seedIdx_++];
    if (logits.size() != static_cast<std::size_t>(vocabSize_))
        throw CosyVoice3Error::invalidShape("logits row has " + std::to_string(logits.size()) +
                                            " values, expected " + std::to_string(vocabSize_));

    const std::size_t n = logits.size();
    std::vector<float> probs(n);
    const float m = *std::max_element(logits.begin(), logits.end());
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        // Subtracting the maximum makes the largest exponential 1, which prevents overflow.
        probs[i] = std::exp(logits[i] - m);
        s += probs[i];
    }
    if (s > 0.0f)
        for (float& p : probs) p /= s;

    std::vector<std::int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Stability puts the lower id first among equal probabilities, which keeps results repeatable.
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return probs[a] > probs[b]; });

    std::vector<std::int32_t> kept;
    if (n > 0 && topP_ > 0.0f && topK_ > 0) {
        float c = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            kept.push_back(order[i]);
            if (i + 1 == n) break;
            // The id that crosses topP is kept: 0.5, 0.2, 0.2, 0.1 with topP 0.8 keeps three ids.
            c += probs[order[i]];
            if (c >= topP_ || static_cast<int>(kept.size()) >= topK_) break;
        }
    }

    std::int32_t candidate = 0;
    if (!kept.empty()) {
        float keptSum = 0.0f;
        for (std::int32_t index : kept) keptSum += probs[index];
        if (keptSum > 0.0f) {
            const float u = rng_.nextUniform();
            float cumulative = 0.0f;
            // Covers rounding that leaves the final sum slightly below u.
            candidate = kept.back();
            for (std::int32_t index : kept) {
                cumulative += probs[index] / keptSum;
                if (u < cumulative) {
                    candidate = index;
                    break;
                }
            }
        } else {
            candidate = kept.front();
        }
    }

    const std::size_t window = std::min(decoded.size(), static_cast<std::size_t>(std::max(winSize_, 0)));
    const auto recent = decoded.subspan(decoded.size() - window);
    const auto count = std::count(recent.begin(), recent.end(), candidate);
    // With window 10 and tauR 0.1 the limit is 1, so a single earlier occurrence forces a redraw.
    if (static_cast<float>(count) < tauR_ * static_cast<float>(winSize_)) return candidate;

    probs[static_cast<std::size_t>(candidate)] = 0.0f;
    float renorm = 0.0f;
    for (float p : probs) renorm += p;
    if (renorm > 0.0f)
        for (float& p : probs) p /= renorm;
    const float u = rng_.nextUniform();
    float cumulative = 0.0f;
    // Walks in id order without top-p or top-k. The zeroed id adds nothing to the sum, so the
    // strict comparison cannot select it.
    for (std::size_t i = 0; i < n; ++i) {
        cumulative += probs[i];
        if (u < cumulative) return static_cast<std::int32_t>(i);
    }
    return static_cast<std::int32_t>(vocabSize_ - 1);
}

} // namespace sonexa
