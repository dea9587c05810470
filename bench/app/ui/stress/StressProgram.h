#pragma once

#include <memory>

#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "app/shell/AppServices.h"
#include "app/shell/GlobalHotkeyService.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "app/ui/main/ScreenServices.h"
#include "app/ui/main/TrayPanel.h"
#include "app/ui/panels/FloatingPanels.h"

namespace parlora::stress {

// The program as its entry puts it together, in this process: the services over the XDG folders of
// the environment, the main window and the tray's panel window, each over its own view model, the
// floating panels of a recording and Ctrl+Shift+R grabbed on the display. Only what a run of many
// recordings does not touch is left out: the single-instance lock, the termination signals, the
// meeting detection and the tray icon itself (no tray host runs; the stress run opens the panel as
// a click on the icon does).
// Thread rule: the UI thread, after the QApplication exists.
class StressProgram {
public:
    StressProgram();
    ~StressProgram();

    // Whether the windows could be built.
    bool ready() const { return mainWindow_ && tray_ && tray_->window(); }

    QQuickWindow& mainWindow() const { return *mainWindow_; }
    ui::TrayPanel& tray() const { return *tray_; }
    ParloraApp& app() { return app_; }
    MeetingListViewModel& rootViewModel() { return rootViewModel_; }
    MeetingListViewModel& panelViewModel() { return panelViewModel_; }
    ui::FloatingPanels& floatingPanels() { return panels_; }

private:
    static AppServices::Options options();

    AppServices services_;
    MeetingListViewModel rootViewModel_;
    MeetingListViewModel panelViewModel_;
    ui::ScreenServices screens_;
    ParloraApp app_;
    GlobalHotkeyService hotKeys_;
    QQmlApplicationEngine engine_;
    ui::FloatingPanels panels_;
    std::unique_ptr<QQuickWindow> mainWindow_;
    QQmlApplicationEngine panelEngine_;
    std::unique_ptr<ui::TrayPanel> tray_;
};

} // namespace parlora::stress
