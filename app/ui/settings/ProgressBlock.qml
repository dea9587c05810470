import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// A download's bar with its line of text below (percentage and status).
Column {
    id: block
    property real value
    property string text
    spacing: 4
    ProgressBar {
        width: block.width
        from: 0; to: 1
        value: block.value
        background: Rectangle { implicitHeight: 4; radius: 2; color: Qt.rgba(1, 1, 1, 0.12) }
        contentItem: Item {
            implicitHeight: 4
            Rectangle {
                width: parent.width * Math.max(0, Math.min(1, block.value))
                height: parent.height
                radius: 2
                color: Theme.accent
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
