#pragma once

#include "platform/foundation/Utf8.h"

#include <string>
#include <string_view>
#include <vector>

// UTF-8 helpers shared by the tokenizer and the word split. Ill-formed bytes become one U+FFFD per
// maximal ill-formed subsequence (such as a multi-byte character cut short).
namespace auralex::utf8 {

using platform::utf8::appendScalar;
using platform::utf8::decodeLossy;
using platform::utf8::fromScalars;
using platform::utf8::replacementCharacter;
using platform::utf8::replacementText;
using platform::utf8::toScalars;

// The user-perceived characters (extended grapheme clusters) of a text, in order.
std::vector<std::string> characters(std::string_view text);

} // namespace auralex::utf8
