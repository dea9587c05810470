/*
 * Picks a speaker's colour from the characters of the label, so labels with the same characters in
 * another order share one.
 */
#include "app/model/Theme.h"

#include <cstdint>
#include <cstdlib>

#include "platform/foundation/Utf8.h"

namespace parlora {

std::size_t Theme::speakerColorIndex(std::string_view label)
{
    // "AB" gives 65 + 66 = 131, and 131 % 8 is index 3.
    std::int64_t sum = 0;
    for (std::size_t pos = 0; pos < label.size();)
        sum += static_cast<std::int64_t>(platform::utf8::nextScalarPerByte(label, pos));
    return static_cast<std::size_t>(std::llabs(sum) % static_cast<std::int64_t>(speakerPalette.size()));
}

const ThemeColor& Theme::speakerColor(std::string_view label)
{
    return speakerPalette[speakerColorIndex(label)];
}

} // namespace parlora
