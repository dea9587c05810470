#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace auralex {

// A loaded tokenizer: plain encoding and decoding plus vocabulary look-ups.
// Implementations are immutable after construction and may be shared across threads.
class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    // Encodes text, adding the tokenizer's own special tokens around it.
    virtual std::vector<int64_t> encode(std::string_view text) const = 0;
    // Decodes ids to text; special tokens appear as their token text. Bytes that
    // do not form a complete UTF-8 character come out as U+FFFD.
    virtual std::string decode(const std::vector<int64_t>& ids) const = 0;
    virtual std::optional<int64_t> convertTokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> convertIdToToken(int64_t id) const = 0;
};

// A tokenizer definition that cannot be read or used.
class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace auralex
