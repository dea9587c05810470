#pragma once

#include <QIcon>
#include <QPalette>
#include <QString>
#include <QVariantMap>

class QCoreApplication;
class QQmlComponent;
class QQuickWindow;

namespace parlora::ui {

// How the program looks to the desktop and in Qt's own parts: its icon, the colours of Qt's own
// controls, menus and dialogs in the program's dark look, and their texts in German.
// Thread rule: the UI thread (pixmaps and palettes are GUI objects).
class DesktopLook {
public:
    // The icon the program ships, as sizes a tray host or a window manager asks for (16 to 256).
    // Drawn from the module's SVG, so it does not depend on an icon theme or on an image plugin.
    static QIcon icon();
    // Where the icon's SVG lies in the module's resources; the installed copy is named "parlora".
    static QString resourcePath();
    // A dark palette matching the screens' theme: Qt Quick Controls of the Basic style, the native
    // file dialog and context menus take their colours from it.
    static QPalette darkPalette();
    // Gives `window` the dark palette: Qt Quick's controls (and the menus and dialogs they open)
    // take their colours from their window, not from the application's palette.
    static void applyDarkPalette(QQuickWindow& window);
    // Creates `component` with `properties` as createWithInitialProperties does, giving a window
    // its dark palette before its content is completed: popups (menus, dialogs) take their
    // window's palette when they are completed, not when it changes later. Null on failure, with
    // the reasons in the component's errors.
    static QObject* createInDarkPalette(QQmlComponent& component, const QVariantMap& properties);
    // Installs Qt's own German texts (the file dialog's "Dateiname", "Abbrechen", …) where the
    // desktop has them; false when none was found.
    static bool installGermanQtTexts(QCoreApplication& app);
};

} // namespace parlora::ui
