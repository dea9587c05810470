/*
 * Fills a cosine window in single precision, one direct formula per index.
 */
#include "toolkit/shared/audio/PeriodicHannWindow.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace sonexa {

std::vector<float> periodicHannWindow(int64_t length) {
    if (length < 0) throw std::invalid_argument("Hann window length must not be negative, got " + std::to_string(length));
    std::vector<float> window(static_cast<std::size_t>(length));
    const float n = static_cast<float>(length);
    // Length 4 gives about 0, 0.5, 1, 0.5; length 0 skips the loop, so the division by zero is
    // never reached.
    for (int64_t i = 0; i < length; ++i)
        window[static_cast<std::size_t>(i)] = (1.0f - std::cos((static_cast<float>(i) * 6.283185f) / n)) * 0.5f;
    return window;
}

} // namespace sonexa
