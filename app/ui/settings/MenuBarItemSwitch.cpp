/*
 * Passes the tray icon setting on to a callback; the constructor subscribes before it applies the
 * current value, and both ways run through apply().
 */
#include "app/ui/settings/MenuBarItemSwitch.h"

namespace parlora::ui {

MenuBarItemSwitch::MenuBarItemSwitch(platform::UserDefaults& defaults, std::function<void(bool)> setVisible,
                                     QObject* parent)
    : QObject(parent), settings_(defaults), setVisible_(std::move(setVisible))
{
    connect(&settings_, &SettingsStore::showMenuBarItemChanged, this, &MenuBarItemSwitch::apply);
    apply();
}

void MenuBarItemSwitch::apply()
{
    shown_ = settings_.showMenuBarItem();
    // The callback may be empty; shown_ still follows the setting.
    if (setVisible_)
        setVisible_(shown_);
}

} // namespace parlora::ui
