import QtQuick
import Parlora.Ui

// The tray panel's own window: frameless, closed again by Escape or a click outside it (the click is
// the owner's: it sees presses outside the window).
Window {
    id: panel
    objectName: "trayPanelWindow"
    required property var viewModel
    required property var services
    signal openRequested()
    signal quitRequested()
    signal meetingChosen(string meetingID)
    signal closeRequested()
    flags: Qt.Popup | Qt.FramelessWindowHint
    title: "Parlora"
    width: content.width
    height: content.implicitHeight > 0 ? content.implicitHeight : 220
    color: Theme.windowBackground
    onVisibleChanged: if (visible) keys.forceActiveFocus()
    // Before it is laid out and shown: what it lists stays as it opened.
    function prepare() { content.holdRecentRows() }
    FocusScope {
        id: keys
        anchors.fill: parent
        focus: true
        // Escape first takes back a consent reminder shown in the panel, then closes the panel.
        Keys.onEscapePressed: {
            if (panel.viewModel.pendingDisclosure)
                panel.viewModel.pendingDisclosure = false
            else
                panel.closeRequested()
        }
        MenuBarView {
            id: content
            viewModel: panel.viewModel
            services: panel.services
            onOpenRequested: panel.openRequested()
            onQuitRequested: panel.quitRequested()
            onMeetingChosen: (meetingID) => panel.meetingChosen(meetingID)
        }
    }
}
