import QtQuick
import Parlora.Ui

// The floating recorder's own window; dragged by any point of its background.
Window {
    id: window
    required property var viewModel
    required property var capture
    signal closeRequested()
    width: 280
    height: 130
    color: "transparent"
    title: "Parlora – Aufnahme"

    MouseArea {
        anchors.fill: parent
        onPressed: window.startSystemMove()
    }
    FloatingRecordingView {
        anchors.fill: parent
        viewModel: window.viewModel
        capture: window.capture
        onClose: window.closeRequested()
    }
}
