/*
 * Draws a named SVG icon from the module's resources as a tinted image and keeps that image
 * between paints. The setters and size changes go through invalidate(), which drops the image and
 * asks for a repaint; paint() then renders it anew at the window's pixel density. A missing icon
 * is reported once per name, either by setName() or, while QML is still creating the item, by
 * componentComplete().
 */
#include "app/ui/kit/Symbol.h"

#include <QDir>
#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QtQml/qqmlinfo.h>

#include <cmath>

namespace parlora::ui {
namespace {

const QString iconFolder = QStringLiteral(":/qt/qml/Parlora/Ui/kit/symbols/");

// A glyph of a symbol font is about a fifth larger than the point size of its text.
constexpr double boxPerPoint = 1.2;

} // namespace

Symbol::Symbol(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    updateImplicitSize();
    connect(this, &QQuickItem::widthChanged, this, &Symbol::invalidate);
    connect(this, &QQuickItem::heightChanged, this, &Symbol::invalidate);
}

QString Symbol::iconPath(const QString& name)
{
    return iconFolder + name + QStringLiteral(".svg");
}

bool Symbol::hasIcon(const QString& name)
{
    return !name.isEmpty() && QFile::exists(iconPath(name));
}

QStringList Symbol::shippedNames()
{
    QStringList names;
    // Cuts off ".svg", so "house.fill.svg" becomes "house.fill", the form hasIcon() takes.
    for (const QString& file : QDir(iconFolder).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name))
        names.append(file.chopped(4));
    return names;
}

void Symbol::setName(const QString& name)
{
    if (name == name_)
        return;
    name_ = name;
    warned_ = false;
    invalidate();
    emit nameChanged();
    // Before completion the warning is left to componentComplete(), which checks the name the item
    // ends up with.
    if (isComponentComplete() && !name_.isEmpty() && !hasIcon(name_)) {
        warned_ = true;
        qmlWarning(this) << "no icon for the symbol \"" << name_ << "\"";
    }
}

void Symbol::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    if (!warned_ && !name_.isEmpty() && !hasIcon(name_)) {
        warned_ = true;
        qmlWarning(this) << "no icon for the symbol \"" << name_ << "\"";
    }
}

void Symbol::setColor(const QColor& color)
{
    if (color == color_)
        return;
    color_ = color;
    invalidate();
    emit colorChanged();
}

void Symbol::setGradient(bool gradient)
{
    if (gradient == gradient_)
        return;
    gradient_ = gradient;
    invalidate();
    emit gradientChanged();
}

void Symbol::setSize(double size)
{
    if (size == size_)
        return;
    size_ = size;
    updateImplicitSize();
    invalidate();
    emit sizeChanged();
}

void Symbol::updateImplicitSize()
{
    // Rounded to whole units: size 14 gives 16.8, so a box of 17.
    const double box = std::round(size_ * boxPerPoint);
    setImplicitSize(box, box);
}

void Symbol::invalidate()
{
    cache_ = QImage();
    update();
}

void Symbol::paint(QPainter* painter)
{
    if (width() <= 0 || height() <= 0 || !hasIcon(name_))
        return;
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Rounded up so that a fraction of a pixel is still covered: 17 units at a ratio of 1.25 are
    // 21.25, so 22 pixels.
    const QSize pixels(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr)));
    // A dropped cache has size 0x0 and never matches, since both pixel sides are at least 1 here.
    // A changed pixel ratio is caught too when it alters the pixel size.
    if (cache_.size() != pixels) {
        QSvgRenderer renderer(iconPath(name_));
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised memory, which the tint below would colour wherever its
        // alpha is not zero.
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Keep the icon's proportions, centred in the box.
        QSizeF drawn = QSizeF(renderer.defaultSize()).scaled(QSizeF(pixels), Qt::KeepAspectRatio);
        // A 24x12 icon in 22x22 pixels is drawn at 22x11, starting 5.5 pixels down.
        QRectF target(QPointF((pixels.width() - drawn.width()) / 2, (pixels.height() - drawn.height()) / 2), drawn);
        renderer.render(&p, target);
        // The icon's own colour is only its shape: paint the tint over what it covered.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        if (gradient_) {
            QLinearGradient g(0, 0, 0, pixels.height());
            g.setColorAt(0, color_.lighter(125));
            g.setColorAt(1, color_);
            p.fillRect(image.rect(), g);
        } else {
            p.fillRect(image.rect(), color_);
        }
        p.end();
        // Set only after painting: a painter opened on an image with a ratio scales its
        // coordinates, and those above are already in pixels.
        image.setDevicePixelRatio(dpr);
        cache_ = image;
    }
    painter->drawImage(QRectF(0, 0, width(), height()), cache_);
}

} // namespace parlora::ui
