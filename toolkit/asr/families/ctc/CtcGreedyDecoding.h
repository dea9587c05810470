#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {
class MLMultiArray;
}

namespace sonexa {

// Token id to SentencePiece piece; a piece starting with "▁" (U+2581) starts a word.
using CtcVocabulary = std::unordered_map<int64_t, std::string>;

// Greedy CTC decoding: best class per frame (lowest index on ties), repeats collapsed, blanks dropped.
// Stateless free functions; safe from any thread. None of them throws.

// `logProbs` holds one frame of per-class values each; an empty frame is skipped.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int64_t blankId);

// Logits [1, T, V] of any element type and layout, read element by element; a shape of rank below
// three gives the empty text.
std::string ctcGreedyDecodeLogits(const platform::MLMultiArray& logits, const CtcVocabulary& vocabulary,
                                  int64_t blankId);

// Pieces joined, each "▁" turned into a space, spaces and tabs trimmed at both ends (line breaks stay).
std::string ctcTokenIdsToText(const std::vector<int64_t>& tokenIds, const CtcVocabulary& vocabulary);

} // namespace sonexa
