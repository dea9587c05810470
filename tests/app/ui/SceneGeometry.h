#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>

#include <algorithm>

#include "tools/screens/QmlScene.h"

// Where items lie in a window, for the tests of what a banner covers.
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

} // namespace parlora::ui
