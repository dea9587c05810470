#pragma once

#include "engine/core/DecodingOptions.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace auralex {

// The (start, end) sample ranges the window loop walks: the options' clip timestamps times 16000,
// rounded half away from zero, paired in order; none gives [0, total], an odd count ends at total.
// Timestamps that are not finite or whose sample index does not fit 64 bits count as 0.
std::vector<std::pair<int64_t, int64_t>> prepareSeekClips(const DecodingOptions& options, int64_t totalSamples);

} // namespace auralex
