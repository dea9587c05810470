#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonexa {

// The transcript rule of the SentencePiece-vocabulary recognisers, offline and streaming alike:
// the pieces of the known ids joined, word markers turned into spaces, spaces and tabs trimmed.
std::string piecesToText(const std::vector<std::int64_t>& tokenIds,
                         const std::unordered_map<std::int64_t, std::string>& pieces);

} // namespace sonexa
