#pragma once

#include <cstdint>
#include <string>

namespace parlora {

// Letters of generated speaker names: 0...25 give "A"..."Z", then "AA", "AB", ..., "ZZ", "AAA", ...
// (26 gives "AA", 701 "ZZ", 702 "AAA"). A negative index counts as 0.
std::string speakerLetters(std::int64_t index);

} // namespace parlora
