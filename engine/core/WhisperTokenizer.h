#pragma once

#include "engine/core/SpecialTokens.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auralex {

// Words and, for each word, the token ids that form it; both lists have equal length.
using WordTokens = std::pair<std::vector<std::string>, std::vector<std::vector<int64_t>>>;

// The tokenizer as Whisper decoding sees it. Implementations are immutable and
// may be called from several threads.
class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;

    virtual std::vector<int64_t> encode(std::string_view text) const = 0;
    virtual std::string decode(const std::vector<int64_t>& tokens) const = 0;
    virtual std::optional<int64_t> tokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> idToToken(int64_t id) const = 0;
    virtual const SpecialTokens& specialTokens() const = 0;
    virtual const std::set<int64_t>& allLanguageTokens() const = 0;
    virtual WordTokens splitToWordTokens(const std::vector<int64_t>& tokenIds) const = 0;

    // The names the decoding pipeline uses for the two look-ups.
    std::optional<int64_t> convertTokenToId(std::string_view token) const { return tokenToId(token); }
    std::optional<std::string> convertIdToToken(int64_t id) const { return idToToken(id); }
};

} // namespace auralex
