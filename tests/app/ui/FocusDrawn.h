#pragma once

#include <functional>
#include <string>

#include <QQuickItem>
#include <QString>
#include <QStringList>

// Which of a window's buttons has the keyboard's focus, for the tests that drive a window by keys.
namespace parlora::ui {

// The one of `buttons` (found by `item`) that has the active focus, its focus ring ("<name>Focus")
// drawn around it and no other ring drawn; `none` where no button has the focus; else why not.
inline std::string focusedButton(const QStringList& buttons, const std::function<QQuickItem*(const QString&)>& item,
                                 const std::string& none = "none")
{
    std::string found = none;
    for (const QString& name : buttons) {
        QQuickItem* button = item(name);
        QQuickItem* ring = item(name + QStringLiteral("Focus"));
        if (!button || !ring)
            return name.toStdString() + " or its ring is missing";
        if (button->hasActiveFocus() != (ring->isVisible() && button->isVisible()))
            return name.toStdString() + ": the focus drawn is not where it is";
        if (button->hasActiveFocus())
            found = name.toStdString();
    }
    return found;
}

} // namespace parlora::ui
