import QtQuick
import Parlora.Ui

// The floating recorder's own window; dragged by any point of its background. The window manager's
// move starts only once the pointer has moved with the button down: a move asked for at the press
// of a click whose release came with it (a busy program gets to both at once) would follow the
// pointer with no button held, until the next click, which it would take.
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
        id: dragArea
        property point pressedAt
        property bool moving: false
        anchors.fill: parent
        onPressed: (mouse) => {
            pressedAt = Qt.point(mouse.x, mouse.y)
            moving = false
        }
        onPositionChanged: (mouse) => {
            if (!pressed || moving)
                return
            if (Math.abs(mouse.x - pressedAt.x) < drag.threshold && Math.abs(mouse.y - pressedAt.y) < drag.threshold)
                return
            moving = true
            window.startSystemMove()
        }
        onReleased: moving = false
        onCanceled: moving = false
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
