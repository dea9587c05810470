#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

namespace parlora::ui {

// Keeps the keyboard inside a sheet while the sheet shows. Tab and Shift+Tab go round the items of
// `scope` that take the focus by Tab, in the window's own order, and come back to the first (the
// last) instead of going on to what lies behind the dimmed layer; where the scope has none, they do
// nothing. When the sheet comes up and the focus lies outside it, the focus goes into the scope (its
// item with `focus: true`); focus that something behind takes while it shows comes back to where it
// was in the sheet; and when the sheet goes, the focus returns to the item that had it before.
// Sheets shown over sheets: the one shown last holds the keyboard until it goes.
//
// In QML, inside the sheet (the scope is the item it lies in):
//     KeyboardFence {}
// It holds while `active` is true and the scope is visible. A sheet whose buttons lead Tab among
// themselves (KeyNavigation) sets `ownTabOrder`: the fence then leaves Tab to them and only keeps the
// focus in.
// Thread rule: the UI thread.
class KeyboardFence : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QQuickItem* scope READ scope WRITE setScope NOTIFY scopeChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(bool ownTabOrder READ ownTabOrder WRITE setOwnTabOrder NOTIFY ownTabOrderChanged)
    // Whether it holds the keyboard now: active, its scope shown in a window.
    Q_PROPERTY(bool holding READ holding NOTIFY holdingChanged)

public:
    explicit KeyboardFence(QObject* parent = nullptr);
    ~KeyboardFence() override;

    // The item of `scope` the focus goes to from `from` in the window's Tab order, forward or back,
    // wrapping round inside the scope; `from` outside the scope (or none) starts before its first
    // item (after its last). Null where the scope has no item that takes the focus by Tab.
    static QQuickItem* nextInside(QQuickItem* scope, QQuickItem* from, bool forward);
    // Whether `item` is `scope` or lies inside it.
    static bool isInside(const QQuickItem* scope, const QQuickItem* item);

    QQuickItem* scope() const { return scope_; }
    void setScope(QQuickItem* scope);
    bool active() const { return active_; }
    void setActive(bool active);
    bool ownTabOrder() const { return ownTabOrder_; }
    void setOwnTabOrder(bool own);
    bool holding() const { return holding_; }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void scopeChanged();
    void activeChanged();
    void ownTabOrderChanged();
    void holdingChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();
    void hold(QQuickWindow* window);
    void release();
    bool onTop() const;
    void focusMoved();
    void takeBack();

    QPointer<QQuickItem> scope_;
    bool active_ = true;
    bool ownTabOrder_ = false;
    bool complete_ = false;
    bool holding_ = false;
    QPointer<QQuickWindow> window_;
    // Where the focus was before the sheet came, and where it was last inside it.
    QPointer<QQuickItem> before_;
    QPointer<QQuickItem> lastInside_;
    QMetaObject::Connection focusWatch_;
};

} // namespace parlora::ui
