#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {
class MLMultiArray;
}

namespace sonexa {

class CosyVoice3TextEmbeddings;
class Qwen2BpeTokenizer;

// Lays out the prefill input: start row, prompt-text and text rows, task row, prompt speech rows.
// Thread rule: immutable; assemble() may run on several threads at once.
class CosyVoice3TextFrontend {
public:
    static constexpr std::int32_t endOfPromptTokenId = 151646;

    struct Assembled {
        std::shared_ptr<platform::MLMultiArray> lmInputEmbeds; // Float32 [1, tPre, 896]
        int tPre = 0;
        std::vector<std::int32_t> textTokenIds;
    };

    CosyVoice3TextFrontend(std::shared_ptr<const Qwen2BpeTokenizer> tokenizer,
                           std::shared_ptr<const CosyVoice3TextEmbeddings> embeddings);

    // Requires "<|endofprompt|>" in one of the texts and at most 256 rows; else CosyVoice3Error::invalidShape.
    Assembled assemble(std::string_view promptText, std::string_view text,
                       const std::vector<std::int32_t>& promptSpeechIds) const;

private:
    std::shared_ptr<const Qwen2BpeTokenizer> tokenizer_;
    std::shared_ptr<const CosyVoice3TextEmbeddings> embeddings_;
};

} // namespace sonexa
