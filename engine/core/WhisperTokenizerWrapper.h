#pragma once

#include "engine/core/Tokenizer.h"
#include "engine/core/WhisperTokenizer.h"

#include <filesystem>
#include <memory>

namespace auralex {

// The engine's WhisperTokenizer over a loaded Tokenizer: resolves the special and
// language token ids once, and groups tokens into words for word timings.
// Immutable after construction; safe to share between threads.
class WhisperTokenizerWrapper final : public WhisperTokenizer {
public:
    WhisperTokenizerWrapper(std::shared_ptr<const Tokenizer> tokenizer,
                            std::optional<std::filesystem::path> tokenizerFolder = std::nullopt);

    std::vector<int64_t> encode(std::string_view text) const override;
    std::string decode(const std::vector<int64_t>& tokens) const override;
    std::optional<int64_t> tokenToId(std::string_view token) const override;
    std::optional<std::string> idToToken(int64_t id) const override;
    const SpecialTokens& specialTokens() const override { return specialTokens_; }
    const std::set<int64_t>& allLanguageTokens() const override { return allLanguageTokens_; }
    WordTokens splitToWordTokens(const std::vector<int64_t>& tokenIds) const override;

    // Groups tokens so that each group decodes to whole characters; a trailing
    // incomplete character is dropped.
    WordTokens splitByCharacters(const std::vector<int64_t>& tokenIds) const;
    // Joins sub-word pieces into words that start with a space, a control token
    // or a lone punctuation mark.
    WordTokens splitBySpaces(const std::vector<int64_t>& tokenIds) const;

    const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }
    const std::optional<std::filesystem::path>& tokenizerFolder() const { return tokenizerFolder_; }

private:
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::optional<std::filesystem::path> tokenizerFolder_;
    SpecialTokens specialTokens_;
    std::set<int64_t> allLanguageTokens_;
};

} // namespace auralex
