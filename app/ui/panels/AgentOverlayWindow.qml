import QtQuick
import Parlora.Ui

// The live agent's own window; resizable, dragged by its background, takes the keyboard for its
// question field.
Window {
    id: window
    required property var viewModel
    required property string meetingID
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
    AgentOverlayView {
        anchors.fill: parent
        viewModel: window.viewModel
        meetingID: window.meetingID
        onClose: window.closeRequested()
    }
}
