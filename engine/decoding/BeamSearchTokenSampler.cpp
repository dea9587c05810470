/*
 * Checks and stores the settings of a beam search at construction; both sampling calls throw, so a
 * caller gets no token from it.
 */
#include "engine/decoding/BeamSearchTokenSampler.h"

#include "engine/core/WhisperError.h"
#include "engine/support/LogItem.h"

namespace auralex {

// The product is taken in single precision and truncated toward zero: beam size 5 with patience
// 1.5 gives 7 candidates, while 1 with 0.5 gives 0 and fails here, before decoding starts.
BeamSearchTokenSampler::BeamSearchTokenSampler(int64_t beamSize, int64_t eotToken, float patience)
    : beamSize(beamSize),
      eotToken(eotToken),
      patience(patience),
      maxCandidates(static_cast<int64_t>(static_cast<float>(beamSize) * patience)) {
    if (maxCandidates <= 0) {
        throw WhisperError(WhisperError::Kind::decodingFailed, "Invalid beam size " + std::to_string(beamSize) +
                                                                   " or patience " + vantor::LogItem(patience).text());
    }
}

SamplingResult BeamSearchTokenSampler::update(const std::vector<int64_t>&, const platform::MLMultiArray&,
                                              const std::vector<float>&) {
    throw WhisperError(WhisperError::Kind::decodingFailed, "Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<int64_t>&, const std::vector<float>&) {
    throw WhisperError(WhisperError::Kind::decodingFailed, "Not implemented: finalize(tokens:logProbs:)");
}

} // namespace auralex
