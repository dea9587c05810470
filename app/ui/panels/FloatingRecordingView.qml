import QtQuick
import Parlora.Ui

// The floating recorder: recorded time with a pulsing mark, the two input levels, pause or
// resume, the four highlight kinds and stop. Everything is read from the capture service.
// From the keyboard, once the recorder has the focus: Tab goes through its buttons, Space or Return
// presses the one with the focus (drawn around it), and each such press is logged with its key.
Item {
    id: view
    required property var viewModel
    required property var capture
    signal close()
    readonly property bool paused: view.capture && view.capture.state === 2

    // The key's name when `event` presses the button that has the focus (Space, Return, Enter, not a
    // repeat of one held down), which takes the event; else "".
    function pressingKey(event) {
        if (event.key !== Qt.Key_Space && event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
            return ""
        event.accepted = true
        if (event.isAutoRepeat)
            return ""
        return event.key === Qt.Key_Space ? "Space" : event.key === Qt.Key_Return ? "Return" : "Enter"
    }
    width: 280
    height: 130

    PanelChrome { anchors.fill: parent }

    PanelCloseButton {
        objectName: "recorderClose"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 12
        z: 1
        onClicked: view.close()
    }

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Row {
            width: parent.width
            height: 18
            spacing: 8
            Item {
                width: 14; height: 14
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    id: halo
                    anchors.fill: parent
                    radius: 7
                    color: Theme.alpha(Theme.recording, 0.3)
                    SequentialAnimation on scale {
                        loops: Animation.Infinite
                        NumberAnimation { from: 1.0; to: 1.6; duration: 1000; easing.type: Easing.OutQuad }
                    }
                    SequentialAnimation on opacity {
                        loops: Animation.Infinite
                        NumberAnimation { from: 1; to: 0; duration: 1000; easing.type: Easing.OutQuad }
                    }
                }
                Rectangle { anchors.centerIn: parent; width: 8; height: 8; radius: 4; color: Theme.recording }
            }
            Text {
                objectName: "elapsedText"
                anchors.verticalCenter: parent.verticalCenter
                text: Format.elapsed(view.capture ? view.capture.elapsed : 0)
                font.pixelSize: 16
                font.weight: Font.DemiBold
                font.family: "monospace"
                color: "white"
            }
        }

        Column {
            width: parent.width
            spacing: 4
            MiniMeter { objectName: "micMeter"; width: parent.width; label: "Mic"; level: view.capture ? view.capture.micLevel : 0; color: Theme.accent }
            MiniMeter { objectName: "sysMeter"; width: parent.width; label: "Sys"; level: view.capture ? view.capture.systemLevel : 0; color: Theme.systemBlue }
        }

        Row {
            id: controls
            width: parent.width
            spacing: 6
            readonly property real flexible: (width - 4 * 26 - 5 * spacing) / 2

            Rectangle {
                objectName: "pauseButton"
                width: controls.flexible
                height: 24
                radius: 12
                color: view.paused ? Theme.alpha(Theme.accent, 0.18) : Qt.rgba(1, 1, 1, 0.08)
                Row {
                    anchors.centerIn: parent
                    spacing: 4
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: view.paused ? "play.fill" : "pause.fill"
                        size: 11
                        color: view.paused ? Theme.accent : "white"
                    }
                    Text {
                        id: pauseLabel
                        objectName: "pauseLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        text: view.paused ? "Resume" : "Pause"
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: view.paused ? Theme.accent : "white"
                    }
                }
                // Taken as the button showed it at the press, and logged under the name it showed.
                MouseArea {
                    anchors.fill: parent
                    onClicked: view.viewModel.pressPause(view.paused, "floating panel", pauseLabel.text)
                }
                activeFocusOnTab: true
                Keys.onPressed: (event) => {
                    const key = view.pressingKey(event)
                    if (key !== "")
                        view.viewModel.pressPause(view.paused, "floating panel key " + key, pauseLabel.text)
                }
                FocusRing { objectName: "pauseButtonFocus"; targetRadius: parent.radius }
            }
            Repeater {
                model: [
                    { kind: "important", symbol: "star.fill", color: "#ffd60a", tip: "Wichtig" },
                    { kind: "problem", symbol: "flame.fill", color: Theme.recording, tip: "Problem" },
                    { kind: "question", symbol: "questionmark.circle.fill", color: Theme.systemBlue, tip: "Klären" },
                    { kind: "followup", symbol: "arrow.triangle.2.circlepath", color: Theme.systemGreen, tip: "Folgegespräch" }
                ]
                delegate: Rectangle {
                    id: highlight
                    required property var modelData
                    objectName: "highlight-" + modelData.kind
                    width: 26
                    height: 24
                    radius: 12
                    color: Theme.alpha(modelData.color, 0.22)
                    Symbol { anchors.centerIn: parent; name: highlight.modelData.symbol; size: 11; color: highlight.modelData.color }
                    MouseArea {
                        id: tipArea
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: view.viewModel.pressQuickHighlight(highlight.modelData.kind, "floating panel", highlight.modelData.tip)
                    }
                    activeFocusOnTab: true
                    Keys.onPressed: (event) => {
                        const key = view.pressingKey(event)
                        if (key !== "")
                            view.viewModel.pressQuickHighlight(highlight.modelData.kind, "floating panel key " + key, highlight.modelData.tip)
                    }
                    FocusRing { objectName: highlight.objectName + "Focus"; targetRadius: highlight.radius }
                    // Its name, for the pointer over it and for the focus on it.
                    Rectangle {
                        visible: tipArea.containsMouse || highlight.activeFocus
                        y: -22
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: tipText.implicitWidth + 10
                        height: 18
                        radius: 4
                        color: Qt.rgba(0, 0, 0, 0.85)
                        Text { id: tipText; anchors.centerIn: parent; text: highlight.modelData.tip; font.pixelSize: 10; color: "white" }
                    }
                }
            }
            Rectangle {
                objectName: "stopButton"
                width: controls.flexible
                height: 24
                radius: 12
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.lighter(Theme.recording, 1.15) }
                    GradientStop { position: 1; color: Theme.recording }
                }
                Row {
                    anchors.centerIn: parent
                    spacing: 4
                    Symbol { anchors.verticalCenter: parent.verticalCenter; name: "stop.fill"; size: 11; color: "white" }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Stop"
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: "white"
                    }
                }
                // A stop only: one that comes after the recording ended elsewhere starts nothing.
                MouseArea { anchors.fill: parent; onClicked: view.viewModel.recordings.pressStop("floating panel", "Stop") }
                activeFocusOnTab: true
                Keys.onPressed: (event) => {
                    const key = view.pressingKey(event)
                    if (key !== "")
                        view.viewModel.recordings.pressStop("floating panel key " + key, "Stop")
                }
                FocusRing { objectName: "stopButtonFocus"; targetRadius: parent.radius }
            }
        }
    }
}
