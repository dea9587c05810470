#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <functional>

#include "tools/screens/QmlScene.h"

// Where items lie in a window, and a hand's wheel over a page, for the tests of what a banner covers.
namespace parlora::ui {

inline QRectF sceneRectOf(const QQuickItem& item)
{
    return item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
}

// The visible item under `root` whose objectName starts with `prefix` (any name when empty) and whose
// lower edge lies lowest in the window; null when none shows. An item scrolled out of a clipping page
// still counts: the page's last item is what the page ends with, in sight or not.
inline QQuickItem* lowestNamed(QQuickItem* root, const QString& prefix = {})
{
    QQuickItem* lowest = nullptr;
    for (QQuickItem* child : root->childItems()) {
        if (!child->isVisible())
            continue;
        const QString name = child->objectName();
        QQuickItem* found = !name.isEmpty() && name.startsWith(prefix) && child->height() > 0 ? child : nullptr;
        if (QQuickItem* below = lowestNamed(child, prefix); below && (!found || sceneRectOf(*below).bottom() > sceneRectOf(*found).bottom()))
            found = below;
        if (found && (!lowest || sceneRectOf(*found).bottom() > sceneRectOf(*lowest).bottom()))
            lowest = found;
    }
    return lowest;
}

// Puts `page` (a flickable) `before` points short of its end (or at its top, when it is shorter),
// where a test starts from.
inline void placeAtEnd(screens::QmlScene& scene, QQuickItem* page, qreal before = 0)
{
    const qreal end = page->property("originY").toReal() + page->property("contentHeight").toReal()
                      + page->property("bottomMargin").toReal() - page->height() - before;
    page->setProperty("contentY", std::max(end, page->property("originY").toReal() - page->property("topMargin").toReal()));
    scene.settle(30);
}

// Turns the wheel down over the left margin of `page` (a flickable) as a hand does, a notch a tenth of
// a second after the one before, each time waiting for the page to come to rest, until `until` holds
// or the page stops moving. False when neither happens within 80 notches.
inline bool wheelDown(screens::QmlScene& scene, QQuickItem* page, const std::function<bool()>& until = {})
{
    static ulong clock = 0;
    for (int notch = 0; notch < 80; ++notch) {
        if (until && until())
            return true;
        const qreal before = page->property("contentY").toReal();
        const QPointF at = page->mapToScene(QPointF(6, page->height() / 2));
        QWheelEvent turn(at, scene.window()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
        // Stamped later than the clicks before it, which QTest stamps on a clock of its own: with an
        // earlier stamp the page did not move.
        clock = std::max<ulong>(clock + 100, QDeadlineTimer::current().deadline());
        turn.setTimestamp(clock);
        QCoreApplication::sendEvent(scene.window(), &turn);
        if (!QTest::qWaitFor([&] { return !page->property("moving").toBool(); }, 5000))
            return false;
        scene.settle(20);
        if (std::abs(page->property("contentY").toReal() - before) < 0.5)
            return !until || until();
    }
    return false;
}

} // namespace parlora::ui
