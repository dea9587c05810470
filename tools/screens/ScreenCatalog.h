#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QVariantMap>

namespace parlora::screens {

class QmlScene;

// What a screen state keeps alive while shown; released last built first, since later objects
// (a second view model) use earlier ones (the fixture root).
struct KeepAlive : std::vector<std::shared_ptr<void>> {
    ~KeepAlive()
    {
        while (!empty())
            pop_back();
    }
};

// One screen in one state, as the screenshot tool writes it and the screen tests load it: its
// file name, the QML of its window and what it needs alive while shown (view models over the
// fixtures, a fake status), which the screen's `prepare` builds into `keepAlive`.
struct ScreenState {
    QString name; // the PNG's base name, "root-home"
    QString qml;
    // Builds what the window binds to; returns the window's initial properties.
    std::function<QVariantMap(std::vector<std::shared_ptr<void>>& keepAlive)> prepare;
    // Runs after the window is shown (key presses, a selection), before the grab; `keepAlive`
    // holds what `prepare` built, the fixture root first.
    std::function<void(QmlScene& scene, std::vector<std::shared_ptr<void>>& keepAlive)> act;
};

std::vector<ScreenState> screenCatalog();

} // namespace parlora::screens
