#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/asr/families/ctc/ARPALanguageModel.h"
#include "toolkit/asr/families/ctc/CtcGreedyDecoding.h"

namespace platform {
class MLMultiArray;
}

namespace sonexa {

// One prefix of the CTC prefix beam search with its blank / non-blank path probabilities (natural
// logs) and the word language model's state.
// Thread rule: a plain value.
struct CtcBeam {
    std::vector<int64_t> prefix;
    float pBlank = 0;
    float pNonBlank = 0;
    float lmScore = 0;
    std::vector<std::string> wordPieces; // pieces of the word being built, its "▁" removed
    std::optional<std::string> prevWord;

    float acousticScore() const;
    float totalScore() const { return acousticScore() + lmScore; }
    std::optional<int64_t> lastToken() const {
        return prefix.empty() ? std::nullopt : std::optional<int64_t>(prefix.back());
    }
};

float logAddExp(float a, float b);

// Prefix beam search over per-frame log-probabilities (frames of V values, V taken from the first
// frame; values missing from a shorter frame count as minus infinity). Each completed word adds
// weight × word score + bonus when a language model is given. A negative beam width or candidate
// count counts as 0. Stateless; safe from any thread; never throws.
std::string ctcPrefixBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                                const ARPALanguageModel* languageModel, int beamWidth, int64_t blankId,
                                int candidatesPerFrame, float lmWeight, float wordBonus);

// The same over logits [1, T, V] of any element type and layout, used as log-probabilities as they
// are; a shape of rank below three gives the empty text.
std::string ctcPrefixBeamSearchLogits(const platform::MLMultiArray& logits, const CtcVocabulary& vocabulary,
                                      const ARPALanguageModel* languageModel, int beamWidth, int64_t blankId,
                                      int candidatesPerFrame, float lmWeight, float wordBonus);

// Scores the beam's pending word (without moving it into prevWord); unchanged without a language
// model or a pending word.
CtcBeam scoreBeamWord(CtcBeam beam, const ARPALanguageModel* languageModel, float lmWeight, float wordBonus);

} // namespace sonexa
