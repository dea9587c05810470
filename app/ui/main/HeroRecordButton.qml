import QtQuick
import Parlora.Ui

// The wide record button of the meeting list: starts a recording or stops the running one, also one
// that the tray started, and while one runs, pulses and shows its elapsed time.
Item {
    id: button
    objectName: "heroRecordButton"
    required property var viewModel
    // The program's one recording, whichever view model runs it.
    readonly property var running: viewModel.recordings
    readonly property bool recording: toggle.offersStop

    RecordToggle { id: toggle; viewModel: button.viewModel; surface: button; road: "window" }

    implicitHeight: 28 + 2 * 8

    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusMedium
        color: Theme.alpha(Theme.quaternaryFill, 0.4)
        border.width: 1
        border.color: button.recording ? Theme.alpha(Theme.recording, 0.5) : Qt.rgba(1, 1, 1, 0.08)
    }
    Row {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingSmall
        anchors.rightMargin: Theme.spacingSmall
        spacing: Theme.spacingSmall
        Item {
            width: 28; height: 28
            anchors.verticalCenter: parent.verticalCenter
            Rectangle {
                // The ring that swells from the icon and fades, again and again.
                id: pulse
                anchors.centerIn: parent
                width: 28; height: 28; radius: 14
                visible: button.recording
                color: Theme.alpha(Theme.recording, 0.25)
                SequentialAnimation on scale {
                    running: button.recording
                    loops: Animation.Infinite
                    NumberAnimation { from: 1.0; to: 1.4; duration: 1200; easing.type: Easing.OutQuad }
                }
                SequentialAnimation on opacity {
                    running: button.recording
                    loops: Animation.Infinite
                    NumberAnimation { from: 1.0; to: 0.0; duration: 1200; easing.type: Easing.OutQuad }
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: 14
                color: button.recording ? Theme.recording : Theme.accent
                Symbol {
                    anchors.centerIn: parent
                    name: button.recording ? "stop.fill" : "record.circle.fill"
                    size: 13
                    color: "white"
                }
            }
        }
        Text {
            objectName: "heroRecordText"
            anchors.verticalCenter: parent.verticalCenter
            // A notice that does not hold in the label's line takes a second one.
            width: Math.min(implicitWidth, button.width - x - 2 * Theme.spacingSmall)
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            text: toggle.notice !== "" ? toggle.notice : button.recording ? "Aufnahme stoppen" : "Aufnahme starten"
            font.pixelSize: toggle.notice !== "" ? 12 : 13
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
    }
    Text {
        objectName: "heroElapsed"
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingSmall
        anchors.verticalCenter: parent.verticalCenter
        visible: button.recording
        text: Format.clockTime(button.running.elapsed)
        font.pixelSize: 12
        font.weight: Font.DemiBold
        font.family: "DejaVu Sans Mono"
        color: Theme.secondaryText
    }
    // Does what it showed when pressed (see RecordToggle).
    MouseArea {
        anchors.fill: parent
        onPressed: toggle.press()
        onReleased: toggle.release(containsMouse)
        onCanceled: toggle.cancel()
    }
}
