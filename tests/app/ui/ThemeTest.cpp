/*
 * Pins the theme's values: the speaker colours derived from a label, the accent and recording
 * colours in dark and light, and the fixed radii and spacings. The expected colours are written
 * out instead of being taken from the palette, so reordering it fails the test. Such a change
 * would give speakers other colours.
 */
#include <gtest/gtest.h>

#include "app/ui/kit/Theme.h"

namespace parlora::ui {
namespace {

QColor rgb(double r, double g, double b)
{
    return QColor::fromRgbF(float(r), float(g), float(b));
}

TEST(ThemeTest, SpeakerColorCountsCodePointsNotBytes)
{
    Theme theme;
    struct Case {
        QString label;
        QColor expected;
    };
    // The sum of the label's code points, modulo the 8 palette entries, is the index. For "You"
    // that is 89 + 111 + 117 = 317, and 317 = 39 × 8 + 5, so entry 5.
    const Case cases[] = {
        {QString(), rgb(0.06, 0.66, 0.61)},                        // sum 0
        {QStringLiteral("?"), rgb(0.43, 0.50, 0.63)},              // 63 -> 7
        {QStringLiteral("You"), rgb(0.90, 0.42, 0.67)},            // 317 -> 5
        {QStringLiteral("Speaker A"), rgb(0.31, 0.66, 0.88)},      // 812 -> 4
        {QStringLiteral("Speaker B"), rgb(0.90, 0.42, 0.67)},      // 813 -> 5
        {QStringLiteral("Speaker C"), rgb(0.58, 0.77, 0.28)},      // 814 -> 6
        {QString::fromUtf8("\xC3\x84"), rgb(0.31, 0.66, 0.88)},    // Ä as one code point: 196 -> 4
        {QString::fromUtf8("A\xCC\x88"), rgb(0.95, 0.42, 0.42)},   // A + U+0308: 841 -> 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(theme.speakerColor(c.label), c.expected) << c.label.toStdString();
    // Anagrams and sums 8 apart share a colour.
    EXPECT_EQ(theme.speakerColor(QStringLiteral("AB")), theme.speakerColor(QStringLiteral("BA")));
    // 65 and 73 both leave 1 when divided by 8.
    EXPECT_EQ(theme.speakerColor(QStringLiteral("A")), theme.speakerColor(QStringLiteral("I")));
    // U+1F3A4 counts once (127908 -> 4), not as its two UTF-16 halves (112608 -> 0).
    EXPECT_EQ(theme.speakerColor(QString::fromUtf8("\xF0\x9F\x8E\xA4")), rgb(0.31, 0.66, 0.88));
}

TEST(ThemeTest, AdaptiveColoursFollowTheAppearance)
{
    Theme theme;
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(theme.accent(), rgb(0.24, 0.85, 0.84));
    EXPECT_EQ(theme.recording(), rgb(0.98, 0.44, 0.52));
    int changes = 0;
    QObject::connect(&theme, &Theme::appearanceChanged, [&] { ++changes; });
    theme.setDark(false);
    // Setting the value it already has must not emit the signal again, hence one change for two
    // calls.
    theme.setDark(false);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(theme.accent(), rgb(0.06, 0.56, 0.59));
    EXPECT_EQ(theme.recording(), rgb(0.88, 0.11, 0.28));
}

TEST(ThemeTest, ConstantsAndOpacity)
{
    Theme theme;
    EXPECT_EQ(theme.radiusSmall(), 8);
    EXPECT_EQ(theme.radiusMedium(), 14);
    EXPECT_EQ(theme.radiusLarge(), 20);
    EXPECT_EQ(theme.spacingSmall(), 8);
    EXPECT_EQ(theme.spacingMedium(), 16);
    EXPECT_EQ(theme.spacingLarge(), 24);
    EXPECT_EQ(theme.spacingXLarge(), 40);
    EXPECT_EQ(theme.speakerPalette().size(), 8);
    // The tolerance allows for the rounding of the stored alpha. rgb() reports full opacity
    // whatever the alpha is, so the next line compares red, green and blue alone.
    EXPECT_NEAR(theme.alpha(theme.accent(), 0.18).alphaF(), 0.18, 0.005);
    EXPECT_EQ(theme.alpha(theme.accent(), 0.18).rgb(), theme.accent().rgb());
}

} // namespace
} // namespace parlora::ui
