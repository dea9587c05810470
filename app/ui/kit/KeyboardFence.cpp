#include "app/ui/kit/KeyboardFence.h"

#include <QKeyEvent>
#include <QList>

namespace parlora::ui {
namespace {

// The fences that hold a window's keyboard, in the order they took it: the last one is on top. A
// child of the window, so that it lives and goes with it.
class FenceStack : public QObject {
public:
    explicit FenceStack(QQuickWindow* window) : QObject(window) { setObjectName(QString::fromLatin1(name)); }
    static constexpr const char* name = "parloraKeyboardFences";

    static FenceStack* of(QQuickWindow* window, bool make)
    {
        if (!window)
            return nullptr;
        for (QObject* child : window->children())
            if (auto* stack = dynamic_cast<FenceStack*>(child))
                return stack;
        return make ? new FenceStack(window) : nullptr;
    }

    QList<QPointer<KeyboardFence>> fences;
};

// A chain of Tab stops longer than this is taken to have no end: the walk stops instead of hanging.
constexpr int longestChain = 10000;

// Menus, tool tips and dialogs are drawn in the window's overlay, outside every sheet's items: the
// focus a sheet's own menu takes is no focus taken from behind.
bool inPopup(const QQuickItem* item)
{
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (at->inherits("QQuickPopupItem"))
            return true;
    return false;
}

bool takesFocusNow(const QQuickItem* item)
{
    return item && item->isVisible() && item->isEnabled() && item->window();
}

} // namespace

KeyboardFence::KeyboardFence(QObject* parent) : QObject(parent) {}

KeyboardFence::~KeyboardFence()
{
    release();
}

bool KeyboardFence::isInside(const QQuickItem* scope, const QQuickItem* item)
{
    if (!scope)
        return false;
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (at == scope)
            return true;
    return false;
}

QQuickItem* KeyboardFence::nextInside(QQuickItem* scope, QQuickItem* from, bool forward)
{
    if (!scope)
        return nullptr;
    // The window's chain runs through every item in the order they lie in the tree, and comes round
    // at its end: walked from the focus (or from the scope itself, which precedes its own items) it
    // meets the scope's next item, or, past the scope's end, its first one.
    QQuickItem* start = from && from != scope && isInside(scope, from) ? from : scope;
    QQuickItem* first = nullptr;
    QQuickItem* at = start;
    for (int step = 0; step < longestChain; ++step) {
        at = at->nextItemInFocusChain(forward);
        if (!at || at == start || at == first)
            break;
        if (!first)
            first = at;
        if (at != scope && isInside(scope, at))
            return at;
    }
    return start != scope ? start : nullptr;
}

void KeyboardFence::setScope(QQuickItem* scope)
{
    if (scope_ == scope)
        return;
    if (scope_)
        disconnect(scope_, nullptr, this, nullptr);
    release();
    scope_ = scope;
    if (scope_) {
        connect(scope_, &QQuickItem::visibleChanged, this, &KeyboardFence::update);
        connect(scope_, &QQuickItem::windowChanged, this, &KeyboardFence::update);
        connect(scope_, &QObject::destroyed, this, &KeyboardFence::release);
    }
    emit scopeChanged();
    update();
}

void KeyboardFence::setActive(bool active)
{
    if (active_ == active)
        return;
    active_ = active;
    emit activeChanged();
    update();
}

void KeyboardFence::setOwnTabOrder(bool own)
{
    if (ownTabOrder_ == own)
        return;
    ownTabOrder_ = own;
    emit ownTabOrderChanged();
}

void KeyboardFence::componentComplete()
{
    complete_ = true;
    // The item the fence lies in, where no other scope is named.
    if (!scope_)
        setScope(qobject_cast<QQuickItem*>(parent()));
    update();
}

void KeyboardFence::update()
{
    QQuickWindow* window = scope_ ? scope_->window() : nullptr;
    const bool hold = complete_ && active_ && window && scope_->isVisible();
    if (holding_ && (!hold || window != window_))
        release();
    if (hold && !holding_)
        this->hold(window);
}

void KeyboardFence::hold(QQuickWindow* window)
{
    window_ = window;
    FenceStack* stack = FenceStack::of(window, true);
    stack->fences.removeAll(QPointer<KeyboardFence>(this));
    stack->fences.append(this);
    // The filter installed last sees a key first: the top sheet's.
    window->installEventFilter(this);
    focusWatch_ = connect(window, &QQuickWindow::activeFocusItemChanged, this, &KeyboardFence::focusMoved);
    holding_ = true;
    QQuickItem* focus = window->activeFocusItem();
    if (!isInside(scope_, focus)) {
        before_ = focus;
        // Once the turn is over: the sheet is still being put into the window now, and its own
        // item with the focus may take it in the meantime.
        QMetaObject::invokeMethod(this, &KeyboardFence::takeBack, Qt::QueuedConnection);
    } else {
        lastInside_ = focus;
    }
    emit holdingChanged();
}

void KeyboardFence::release()
{
    if (!holding_)
        return;
    holding_ = false;
    const bool wasOnTop = onTop();
    disconnect(focusWatch_);
    if (window_) {
        window_->removeEventFilter(this);
        if (FenceStack* stack = FenceStack::of(window_, false)) {
            stack->fences.removeAll(QPointer<KeyboardFence>(this));
            stack->fences.removeAll(QPointer<KeyboardFence>());
        }
    }
    // The keyboard goes back to where it was before the sheet came, where that is still there; a
    // sheet under it that still shows has it again, where it was in that sheet. Once the turn is
    // over: the sheet may be on its way out of the window now, and the window's focus must not be
    // moved in the middle of that.
    QPointer<QQuickItem> before = before_;
    QPointer<QQuickWindow> window = window_;
    before_.clear();
    lastInside_.clear();
    window_.clear();
    if (wasOnTop && window)
        QMetaObject::invokeMethod(
            window,
            [before, window] {
                KeyboardFence* below = nullptr;
                if (FenceStack* stack = FenceStack::of(window, false))
                    for (auto it = stack->fences.crbegin(); it != stack->fences.crend() && !below; ++it)
                        if (*it && (*it)->holding())
                            below = it->data();
                const bool back = takesFocusNow(before) && before->window() == window;
                if (below && !(back && isInside(below->scope(), before)))
                    below->takeBack();
                else if (back)
                    before->forceActiveFocus();
            },
            Qt::QueuedConnection);
    emit holdingChanged();
}

bool KeyboardFence::onTop() const
{
    FenceStack* stack = FenceStack::of(window_, false);
    if (!stack)
        return false;
    for (auto it = stack->fences.crbegin(); it != stack->fences.crend(); ++it)
        if (*it)
            return it->data() == this;
    return false;
}

void KeyboardFence::focusMoved()
{
    if (!holding_ || !window_ || !scope_ || !onTop())
        return;
    if (!scope_->isVisible()) {
        // Hidden a moment ago: its items lose the focus before it is told so.
        update();
        return;
    }
    QQuickItem* focus = window_->activeFocusItem();
    // None while the window is not the active one: the focus comes back with it.
    if (!focus)
        return;
    if (isInside(scope_, focus)) {
        lastInside_ = focus;
        return;
    }
    if (inPopup(focus))
        return;
    // Taken back once the turn is over: a question that comes over the sheet gives its button the
    // focus before its own fence holds, and then the keyboard is the question's.
    QMetaObject::invokeMethod(this, &KeyboardFence::takeBack, Qt::QueuedConnection);
}

void KeyboardFence::takeBack()
{
    if (!holding_ || !window_ || !scope_ || !scope_->isVisible() || !onTop())
        return;
    QQuickItem* focus = window_->activeFocusItem();
    if (isInside(scope_, focus) || (focus && inPopup(focus)))
        return;
    QQuickItem* back = takesFocusNow(lastInside_) && isInside(scope_, lastInside_) ? lastInside_.data() : scope_.data();
    back->forceActiveFocus();
}

bool KeyboardFence::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != window_ || event->type() != QEvent::KeyPress || !holding_ || ownTabOrder_ || !onTop())
        return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab)
        return false;
    // Ctrl+Tab and Alt+Tab are no steps between a sheet's fields.
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    QQuickItem* focus = window_->activeFocusItem();
    // A menu or dialog that a sheet's item opened keeps its own Tab order.
    if (focus && inPopup(focus) && !isInside(scope_, focus))
        return false;
    const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
    if (QQuickItem* next = nextInside(scope_, focus, forward); next && next != focus)
        next->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

} // namespace parlora::ui
