import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// A download's bar with its line of text below (percentage and status). While a download runs whose
// size nobody told (`running`), the bar cannot say how far it is: a stretch runs along it instead.
Column {
    id: block
    property real value
    property bool running: false
    property string text
    spacing: 4
    ProgressBar {
        width: block.width
        from: 0; to: 1
        value: block.value
        background: Rectangle { implicitHeight: 4; radius: 2; color: Qt.rgba(1, 1, 1, 0.12) }
        contentItem: Item {
            implicitHeight: 4
            clip: true
            Rectangle {
                visible: !block.running
                width: parent.width * Math.max(0, Math.min(1, block.value))
                height: parent.height
                radius: 2
                color: Theme.accent
            }
            Rectangle {
                id: runner
                objectName: "progressRunner"
                visible: block.running
                width: parent.width * 0.3
                height: parent.height
                radius: 2
                color: Theme.accent
                NumberAnimation on x {
                    running: block.running && block.visible
                    loops: Animation.Infinite
                    from: -runner.width
                    to: runner.parent ? runner.parent.width : 0
                    duration: 1400
                }
            }
        }
    }
    Text {
        objectName: "progressText"
        text: block.text
        font.pixelSize: 10
        font.family: "monospace"
        color: Theme.secondaryText
    }
}
