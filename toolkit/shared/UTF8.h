#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonexa::UTF8 {

// The Unicode scalars of a byte string; each invalid sequence becomes U+FFFD.
std::vector<char32_t> scalars(std::string_view bytes);
// Valid UTF-8 for the bytes, with each invalid sequence replaced by U+FFFD.
std::string lossyDecode(std::string_view bytes);
void append(std::string& out, char32_t scalar);

} // namespace sonexa::UTF8
