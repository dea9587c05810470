/*
 * Gives QML the model's radii, spacings and colours, along with fixed light and dark pairs for the
 * platform's colours. The getters compute their value on each call, and those that differ by
 * appearance read dark_, the only state here. setDark() therefore just flips it and emits one
 * signal, upon which QML bindings read the colours again.
 */
#include "app/ui/kit/Theme.h"

#include "app/model/Theme.h"

namespace parlora::ui {
namespace {

// The parts are fractions from 0 to 1, not 0 to 255; QColor rejects an opacity outside that range.
QColor toQColor(const ThemeColor& c)
{
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.opacity));
}

// The light colour comes before the dark one; both have the same type, so a swapped pair would
// compile unnoticed.
QColor pick(bool dark, QColor light, QColor darkVariant)
{
    return dark ? darkVariant : light;
}

} // namespace

Theme::Theme(QObject* parent) : QObject(parent) {}

// The qualified name is needed: inside this namespace plain Theme means this QObject class, not
// the model's.
double Theme::radiusSmall() const { return parlora::Theme::radiusSmall; }
double Theme::radiusMedium() const { return parlora::Theme::radiusMedium; }
double Theme::radiusLarge() const { return parlora::Theme::radiusLarge; }
double Theme::spacingSmall() const { return parlora::Theme::spacingSmall; }
double Theme::spacingMedium() const { return parlora::Theme::spacingMedium; }
double Theme::spacingLarge() const { return parlora::Theme::spacingLarge; }
double Theme::spacingXLarge() const { return parlora::Theme::spacingXLarge; }

void Theme::setDark(bool dark)
{
    if (dark == dark_)
        return;
    dark_ = dark;
    emit appearanceChanged();
}

QColor Theme::accent() const { return toQColor(parlora::Theme::accent.resolve(dark_)); }
QColor Theme::recording() const { return toQColor(parlora::Theme::recording.resolve(dark_)); }

// Does not depend on dark_, which is what lets the property be CONSTANT.
QVariantList Theme::speakerPalette() const
{
    QVariantList colors;
    for (const auto& c : parlora::Theme::speakerPalette)
        colors.append(toQColor(c));
    return colors;
}

// The platform's named colours in their light and dark forms.
QColor Theme::systemOrange() const { return pick(dark_, QColor(255, 149, 0), QColor(255, 159, 10)); }
QColor Theme::systemGreen() const { return pick(dark_, QColor(52, 199, 89), QColor(48, 209, 88)); }
QColor Theme::systemRed() const { return pick(dark_, QColor(255, 59, 48), QColor(255, 69, 58)); }
QColor Theme::systemPink() const { return pick(dark_, QColor(255, 45, 85), QColor(255, 55, 95)); }
QColor Theme::systemBlue() const { return pick(dark_, QColor(0, 122, 255), QColor(10, 132, 255)); }
QColor Theme::systemCyan() const { return pick(dark_, QColor(50, 173, 230), QColor(100, 210, 255)); }
QColor Theme::systemGrey() const { return pick(dark_, QColor(142, 142, 147), QColor(152, 152, 157)); }
// One colour for both appearances, so its property needs no change signal.
QColor Theme::standby() const { return QColor::fromRgbF(0.45f, 0.55f, 0.95f); }

QColor Theme::windowBackground() const { return pick(dark_, QColor(236, 236, 236), QColor(30, 30, 32)); }
// The fourth number is the opacity out of 255: 217 is about 85 %, 230 about 90 %. Text blends with
// whatever lies behind it.
QColor Theme::primaryText() const { return pick(dark_, QColor(0, 0, 0, 217), QColor(255, 255, 255, 230)); }
QColor Theme::secondaryText() const { return pick(dark_, QColor(0, 0, 0, 128), QColor(235, 235, 245, 153)); }
QColor Theme::quaternaryFill() const { return pick(dark_, QColor(0, 0, 0, 26), QColor(255, 255, 255, 38)); }
// Without backdrop blur a material is a flat fill that still lets the gradient behind show a little.
QColor Theme::regularMaterial() const { return pick(dark_, QColor(246, 246, 246, 235), QColor(40, 40, 44, 235)); }
// Far more opaque in light (140 of 255, about 55 %) than in dark (14, about 5 %).
QColor Theme::ultraThinMaterial() const { return pick(dark_, QColor(255, 255, 255, 140), QColor(255, 255, 255, 14)); }
QColor Theme::divider() const { return pick(dark_, QColor(0, 0, 0, 40), QColor(255, 255, 255, 38)); }

QColor Theme::speakerColor(const QString& label) const
{
    // Kept in a local because the view below only borrows its bytes. The length passed is in
    // bytes, not characters: "é" counts as two.
    const QByteArray utf8 = label.toUtf8();
    return toQColor(parlora::Theme::speakerColor(std::string_view(utf8.constData(), std::size_t(utf8.size()))));
}

QColor Theme::alpha(const QColor& color, double opacity) const
{
    QColor c = color;
    // Multiplies instead of replacing, so a translucent colour stays proportionally so: the dark
    // secondaryText at 153 of 255 (0.6) with opacity 0.5 becomes 0.3. The product has to stay
    // within 0 to 1.
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

} // namespace parlora::ui
