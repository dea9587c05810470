#pragma once

#include <cstdint>
#include <vector>

namespace sonexa {

// Periodic Hann window of `length` single-precision values: w[i] = (1 - cos(i x 6.283185 / N)) x 0.5,
// with the single-precision constant 6.283185 (not the float nearest to 2 pi) and N as the divisor, so
// w[0] = 0 and the window is not symmetric. Length 0 gives an empty window; a negative length throws
// std::invalid_argument. The decoder-only recogniser's mel front end and a speech-synthesis front end
// both use it. Thread rule: a pure function.
std::vector<float> periodicHannWindow(int64_t length);

} // namespace sonexa
