#pragma once

#include <array>
#include <string_view>

namespace parlora {

// An opaque sRGB colour, components 0 to 1.
struct ThemeColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    friend bool operator==(const ThemeColor&, const ThemeColor&) = default;
};

// A colour with a light and a dark variant, resolved by the appearance it is drawn in.
struct AdaptiveColor {
    ThemeColor light;
    ThemeColor dark;

    constexpr const ThemeColor& resolve(bool darkAppearance) const { return darkAppearance ? dark : light; }
};

// The visual vocabulary the screens share: radii and spacings in points, the speaker palette
// and the two adaptive colours. Values only; the views that draw with them live with the screens.
struct Theme {
    static constexpr double radiusSmall = 8;
    static constexpr double radiusMedium = 14;
    static constexpr double radiusLarge = 20;
    static constexpr double spacingSmall = 8;
    static constexpr double spacingMedium = 16;
    static constexpr double spacingLarge = 24;
    static constexpr double spacingXLarge = 40;

    static constexpr std::array<ThemeColor, 8> speakerPalette{{{0.06, 0.66, 0.61},
                                                               {0.95, 0.42, 0.42},
                                                               {0.31, 0.79, 0.63},
                                                               {0.90, 0.66, 0.23},
                                                               {0.31, 0.66, 0.88},
                                                               {0.90, 0.42, 0.67},
                                                               {0.58, 0.77, 0.28},
                                                               {0.43, 0.50, 0.63}}};

    static constexpr AdaptiveColor accent{{0.06, 0.56, 0.59}, {0.24, 0.85, 0.84}};
    static constexpr AdaptiveColor recording{{0.88, 0.11, 0.28}, {0.98, 0.44, 0.52}};

    // The palette index of a speaker label: the sum of its Unicode scalar values, made
    // non-negative, modulo 8. The same label gets the same colour in every run.
    static std::size_t speakerColorIndex(std::string_view label);
    // Callers pass the label stored on a segment, never the display name.
    static const ThemeColor& speakerColor(std::string_view label);
};

} // namespace parlora
