import QtQuick
import Parlora.Ui

// The live agent's own window; resizable, dragged by its background, takes the keyboard for its
// question field.
Window {
    id: window
    required property var viewModel
    required property string meetingID
    // Set while the panel is open; its owner keeps the window between recordings.
    property bool shown: false
    signal closeRequested()
    width: 340
    height: 380
    minimumWidth: 280
    minimumHeight: 300
    color: "transparent"
    title: "Parlora – Live Agent"

    MouseArea {
        anchors.fill: parent
        onPressed: window.startSystemMove()
    }
    // The window stays for the next recording; its view (the questions, the field) is each
    // recording's own.
    Loader {
        anchors.fill: parent
        active: window.shown
        sourceComponent: AgentOverlayView {
            viewModel: window.viewModel
            meetingID: window.meetingID
            onClose: window.closeRequested()
        }
    }
}
