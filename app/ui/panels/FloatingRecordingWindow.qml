import QtQuick
import Parlora.Ui

// The floating recorder's own window; dragged by any point of its background.
Window {
    id: window
    required property var viewModel
    required property var capture
    // Set while the panel is open; its owner keeps the window between recordings.
    property bool shown: false
    signal closeRequested()
    width: 280
    height: 130
    color: "transparent"
    title: "Parlora – Aufnahme"

    MouseArea {
        anchors.fill: parent
        onPressed: window.startSystemMove()
    }
    // The window stays for the next recording; its view is each recording's own.
    Loader {
        anchors.fill: parent
        active: window.shown
        sourceComponent: FloatingRecordingView {
            viewModel: window.viewModel
            capture: window.capture
            onClose: window.closeRequested()
        }
    }
}
