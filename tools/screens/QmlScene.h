#pragma once

#include <functional>
#include <memory>

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace parlora::screens {

// One window of the screens loaded from a piece of QML (whose root is a Window), with the engine
// set up as the program sets it up, and every QML warning, error or binding loop collected while
// the scene lives. Tests drive the window with real key and mouse events; the screenshot tool
// grabs it.
// Thread rule: the UI thread. Scenes alive at the same time share one list of messages.
class QmlScene {
public:
    QmlScene();
    ~QmlScene();

    // Creates the window; `properties` fill its required properties. False when the QML does not
    // compile or its root is no window (the reasons are in warnings()).
    bool load(const QString& qml, const QVariantMap& properties = {});
    QQuickWindow* window() const { return window_.get(); }
    QQmlEngine& engine() { return *engine_; }

    // Lets animations, bindings and deferred calls settle for about `milliseconds`, and what the
    // window builds between frames finish.
    void settle(int milliseconds = 50);
    // Types the text into the window, one key event per character (Qt has no keyClicks for windows).
    void type(const QString& text);
    // Turns the wheel down over the left margin of `page` (a flickable) as a hand does, a notch a tenth
    // of a second after the one before, each time waiting for the page to come to rest, until `until`
    // holds or (without `until`) the page stops moving. A page that stops short of `until` is turned
    // again as it grows, for up to 20 s. False when neither happens within 80 notches that move it.
    bool wheelDown(QQuickItem* page, const std::function<bool()>& until = {});
    // The window as drawn now (renders a frame).
    QImage grab();
    // The first object of the window's tree whose objectName is `name`; null when none.
    QObject* find(const QString& name) const;
    // The first item of `window`'s item tree (another window of the program's, say) whose objectName
    // is `name`; null when none or without a window.
    static QQuickItem* itemIn(QQuickWindow* window, const QString& name);

    const QStringList& warnings() const;
    void clearWarnings();

private:
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> window_;
};

} // namespace parlora::screens
