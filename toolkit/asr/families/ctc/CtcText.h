#pragma once

#include <string>
#include <string_view>

// UTF-8 helpers shared by the ARPA reader and the CTC text assembly.
namespace sonexa::ctc_text {

bool isValidUtf8(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD, so a damaged line can still be logged.
std::string lossyUtf8(std::string_view bytes);
// Trims Unicode white space (space separators, tabs) and line breaks at both ends of valid UTF-8.
std::string trimWhitespaceAndNewlines(std::string_view text);
// Trims space separators and tabs at both ends; line breaks at the ends stay.
std::string trimWhitespace(std::string_view text);

} // namespace sonexa::ctc_text
