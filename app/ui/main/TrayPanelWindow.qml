import QtQuick
import Parlora.Ui

// The tray panel's own window: frameless, closed again by a click outside it.
Window {
    id: panel
    objectName: "trayPanelWindow"
    required property var viewModel
    required property var services
    signal openRequested()
    signal quitRequested()
    signal meetingChosen(string meetingID)
    flags: Qt.Popup | Qt.FramelessWindowHint
    title: "Parlora"
    width: content.width
    height: content.implicitHeight > 0 ? content.implicitHeight : 220
    color: Theme.windowBackground
    MenuBarView {
        id: content
        viewModel: panel.viewModel
        services: panel.services
        onOpenRequested: panel.openRequested()
        onQuitRequested: panel.quitRequested()
        onMeetingChosen: (meetingID) => panel.meetingChosen(meetingID)
    }
}
