#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonexa {

// One model-sized run of words and punctuation with its phoneme tokens, in text order.
// Thread rule: a plain value.
struct TextChunk {
    // Word atoms that received tokens.
    std::vector<std::string> words;
    // Word and punctuation atoms that received tokens.
    std::vector<std::string> atoms;
    // Vocabulary symbols, with " " between two words; never starts or ends with " ".
    std::vector<std::string> phonemes;
    float totalFrames = 0;
    std::int64_t pauseAfterMs = 0;
    // The atoms joined with the attaching-punctuation rule.
    std::string text;
};

} // namespace sonexa
