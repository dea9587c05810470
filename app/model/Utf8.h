#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parlora {

// Decodes the next Unicode scalar value at `pos` and advances past it. A byte that does not
// start a well-formed sequence yields U+FFFD and advances by one byte.
char32_t nextScalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of one scalar value.
void appendUtf8(std::string& out, char32_t scalar);

} // namespace parlora
