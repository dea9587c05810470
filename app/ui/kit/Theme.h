#pragma once

#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace parlora::ui {

// The screens' visual vocabulary for QML: the radii, spacings and colours of the model's Theme,
// resolved for the appearance the window is drawn in (dark unless told otherwise), and the
// platform colours the screens name (system orange, green, …) as this platform draws them.
// Qt Quick 6.4 has no backdrop blur, so the materials are flat translucent fills.
// Thread rule: the UI thread.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(double radiusSmall READ radiusSmall CONSTANT)
    Q_PROPERTY(double radiusMedium READ radiusMedium CONSTANT)
    Q_PROPERTY(double radiusLarge READ radiusLarge CONSTANT)
    Q_PROPERTY(double spacingSmall READ spacingSmall CONSTANT)
    Q_PROPERTY(double spacingMedium READ spacingMedium CONSTANT)
    Q_PROPERTY(double spacingLarge READ spacingLarge CONSTANT)
    Q_PROPERTY(double spacingXLarge READ spacingXLarge CONSTANT)

    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY appearanceChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY appearanceChanged)
    Q_PROPERTY(QColor recording READ recording NOTIFY appearanceChanged)
    Q_PROPERTY(QVariantList speakerPalette READ speakerPalette CONSTANT)

    Q_PROPERTY(QColor systemOrange READ systemOrange NOTIFY appearanceChanged)
    Q_PROPERTY(QColor systemGreen READ systemGreen NOTIFY appearanceChanged)
    Q_PROPERTY(QColor systemRed READ systemRed NOTIFY appearanceChanged)
    Q_PROPERTY(QColor systemPink READ systemPink NOTIFY appearanceChanged)
    Q_PROPERTY(QColor systemBlue READ systemBlue NOTIFY appearanceChanged)
    Q_PROPERTY(QColor systemCyan READ systemCyan NOTIFY appearanceChanged)
    Q_PROPERTY(QColor systemGrey READ systemGrey NOTIFY appearanceChanged)
    Q_PROPERTY(QColor standby READ standby CONSTANT)

    Q_PROPERTY(QColor windowBackground READ windowBackground NOTIFY appearanceChanged)
    Q_PROPERTY(QColor primaryText READ primaryText NOTIFY appearanceChanged)
    Q_PROPERTY(QColor secondaryText READ secondaryText NOTIFY appearanceChanged)
    Q_PROPERTY(QColor quaternaryFill READ quaternaryFill NOTIFY appearanceChanged)
    Q_PROPERTY(QColor regularMaterial READ regularMaterial NOTIFY appearanceChanged)
    Q_PROPERTY(QColor ultraThinMaterial READ ultraThinMaterial NOTIFY appearanceChanged)
    Q_PROPERTY(QColor divider READ divider NOTIFY appearanceChanged)

public:
    explicit Theme(QObject* parent = nullptr);

    double radiusSmall() const;
    double radiusMedium() const;
    double radiusLarge() const;
    double spacingSmall() const;
    double spacingMedium() const;
    double spacingLarge() const;
    double spacingXLarge() const;

    bool dark() const { return dark_; }
    void setDark(bool dark);

    QColor accent() const;
    QColor recording() const;
    QVariantList speakerPalette() const;

    QColor systemOrange() const;
    QColor systemGreen() const;
    QColor systemRed() const;
    QColor systemPink() const;
    QColor systemBlue() const;
    QColor systemCyan() const;
    QColor systemGrey() const;
    QColor standby() const;

    QColor windowBackground() const;
    QColor primaryText() const;
    QColor secondaryText() const;
    QColor quaternaryFill() const;
    QColor regularMaterial() const;
    QColor ultraThinMaterial() const;
    QColor divider() const;

    // The palette colour of a speaker label (the stored label, never the display name).
    Q_INVOKABLE QColor speakerColor(const QString& label) const;
    // `color` with its opacity multiplied by `opacity`: the screens' "accent at 18 %".
    Q_INVOKABLE QColor alpha(const QColor& color, double opacity) const;

signals:
    void appearanceChanged();

private:
    bool dark_ = true;
};

} // namespace parlora::ui
