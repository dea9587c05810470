/*
 * Rounds by scaling up and back: 3.14159 at 2 places becomes 314, then 3.14.
 */
#include "engine/support/NumericUtilities.h"

#include <cmath>

namespace vantor {

float roundedToDecimalPlaces(float value, int places) {
    float factor = std::pow(10.0f, static_cast<float>(places));
    return std::round(value * factor) / factor;
}

} // namespace vantor
