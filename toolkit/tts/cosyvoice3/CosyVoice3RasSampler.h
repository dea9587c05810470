#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonexa {

// SplitMix64 with uniform floats from the top 24 bits of each output.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t state) : state_(state) {}
    std::uint64_t next();
    // u = (z >> 40) x 2^-24, in [0, 1); one step.
    float nextUniform();
    std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_;
};

// Chooses the next speech token from a logits row: nucleus sampling (top-p, top-k) from a seeded
// generator, a full-distribution redraw when the candidate repeats among the recent tokens, and a
// replay queue that returns recorded tokens first without touching the generator.
// Thread rule: one sampler per synthesis; not shared between threads.
class CosyVoice3RasSampler {
public:
    CosyVoice3RasSampler(float topP, int topK, int winSize, float tauR, int vocabSize, std::uint64_t seed);

    void setReplayTokens(std::vector<std::int32_t> tokens);

    // `decoded` is this synthesis's tokens so far, oldest first. A logits row of another length than
    // the vocabulary is a caller fault: throws CosyVoice3Error::invalidShape without drawing.
    std::int32_t sample(std::span<const float> logits, std::span<const std::int32_t> decoded);

    std::uint64_t generatorState() const { return rng_.state(); }

private:
    float topP_;
    int topK_;
    int winSize_;
    float tauR_;
    int vocabSize_;
    SplitMix64 rng_;
    std::vector<std::int32_t> seedQueue_;
    std::size_t seedIdx_ = 0;
};

} // namespace sonexa
