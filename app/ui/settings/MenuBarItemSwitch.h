#pragma once

#include <functional>

#include <QObject>

#include "app/ui/settings/SettingsStore.h"

namespace parlora::ui {

// Keeps the tray icon to the setting "showMenuBarItem": shown or hidden at once when made and again
// at each change of the setting, wherever it is changed.
// Thread rule: the UI thread.
class MenuBarItemSwitch : public QObject {
    Q_OBJECT

public:
    MenuBarItemSwitch(platform::UserDefaults& defaults, std::function<void(bool visible)> setVisible,
                      QObject* parent = nullptr);

    bool isShown() const { return shown_; }

private:
    void apply();

    SettingsStore settings_;
    std::function<void(bool)> setVisible_;
    bool shown_ = false;
};

} // namespace parlora::ui
