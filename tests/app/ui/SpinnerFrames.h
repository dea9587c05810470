#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QRectF>
#include <QTest>

#include <cstdlib>

#include "tools/screens/QmlScene.h"

// What the screen tests see of a busy sign: the part of the window it covers, whether it is drawn in
// a colour, and whether it turns.
namespace parlora::ui::spinnerframes {

// The part of `grab` (a grab of the window) that `rect` (in the window's coordinates) covers.
inline QImage part(const QImage& grab, const QRectF& rect)
{
    const qreal scale = grab.devicePixelRatio();
    return grab.copy(QRectF(rect.topLeft() * scale, rect.size() * scale).toAlignedRect()).convertToFormat(QImage::Format_RGB32);
}

// Pixels of `image` within a few steps of `colour`.
inline int pixelsOf(const QImage& image, const QColor& colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor drawn = image.pixelColor(x, y);
            if (std::abs(drawn.red() - colour.red()) <= 40 && std::abs(drawn.green() - colour.green()) <= 40 &&
                std::abs(drawn.blue() - colour.blue()) <= 40)
                ++count;
        }
    return count;
}

// The frame of `area` half a second after `first`, or later, until it differs (a frame that came
// after exactly one turn would show the same); the last one seen after 5 s otherwise.
inline QImage laterFrame(screens::QmlScene& scene, const QRectF& area, const QImage& first)
{
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(500);
    QImage later = part(scene.grab(), area);
    while (later == first && clock.elapsed() < 5000) {
        QTest::qWait(100);
        later = part(scene.grab(), area);
    }
    return later;
}

} // namespace parlora::ui::spinnerframes
