#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonexa {

// The transcript rule of the recognisers with a word-marker vocabulary, offline and streaming alike:
// the texts of the known ids joined, word markers (U+2581) turned into spaces, spaces and tabs trimmed.
std::string tokensToText(const std::vector<std::int64_t>& tokenIds,
                         const std::unordered_map<std::int64_t, std::string>& vocabulary);

} // namespace sonexa
