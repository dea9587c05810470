#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Decoding and encoding of UTF-8 text. Ill-formed bytes become U+FFFD under one of two rules,
// both kept because stored files and tested callers rely on each:
// - per maximal subpart (the rule most decoders follow): a sequence cut short or broken off counts
//   as one replacement, so "\xE2\x82" gives one U+FFFD;
// - per byte: every byte outside a well-formed sequence gives its own U+FFFD, so "\xE2\x82" gives two.
// Both accept exactly the well-formed sequences: no overlong forms, no surrogates, nothing above U+10FFFF.
namespace platform::utf8 {

inline constexpr char32_t replacementCharacter = U'\uFFFD';
inline constexpr std::string_view replacementText = "\xEF\xBF\xBD";

// What starts at `pos` (below bytes.size()): a well-formed sequence and its scalar, or
// the maximal ill-formed subpart (at least one byte) and the replacement character.
struct Step {
    char32_t scalar;
    std::size_t length;
    bool wellFormed = true;
};
Step step(std::string_view bytes, std::size_t pos);

// The scalars of a text, one U+FFFD per maximal ill-formed subpart.
std::u32string toScalars(std::string_view text);
// Valid UTF-8 for any bytes, one U+FFFD per maximal ill-formed subpart.
std::string decodeLossy(std::string_view bytes);

// Decodes the scalar at `pos` and advances past it; a byte that does not start a well-formed
// sequence yields U+FFFD and advances by that one byte.
char32_t nextScalarPerByte(std::string_view text, std::size_t& pos);
// Valid UTF-8 for any bytes, one U+FFFD per byte outside a well-formed sequence.
std::string decodeLossyPerByte(std::string_view bytes);

// The longest start of `text` that takes at most `maxBytes` bytes and ends where a character starts
// (a name cut to fit a limit); `text` itself when it fits.
std::string_view prefixWithin(std::string_view text, std::size_t maxBytes);

void appendScalar(std::string& out, char32_t scalar);
std::string fromScalars(std::u32string_view scalars);

} // namespace platform::utf8
