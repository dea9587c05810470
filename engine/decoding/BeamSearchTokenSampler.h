#pragma once

#include "engine/decoding/TokenSampling.h"

namespace auralex {

// A beam-search sampler that holds its settings but does not sample: update and finalize throw
// WhisperError (decodingFailed). Nothing in the engine makes one.
class BeamSearchTokenSampler : public TokenSampling {
public:
    // Throws WhisperError (decodingFailed) "Invalid beam size <n> or patience <p>" when
    // beamSize x patience truncates to 0 or less.
    BeamSearchTokenSampler(int64_t beamSize, int64_t eotToken, float patience = 1.0f);

    void reset() { finishedSequences.clear(); }
    SamplingResult update(const std::vector<int64_t>& tokens, const platform::MLMultiArray& logits,
                          const std::vector<float>& logProbs) override;
    SamplingResult finalize(const std::vector<int64_t>& tokens, const std::vector<float>& logProbs) override;
    std::optional<float> temperature() const override { return std::nullopt; }

    int64_t beamSize;
    int64_t eotToken;
    float patience;
    int64_t maxCandidates;
    std::vector<float> finishedSequences;
};

} // namespace auralex
