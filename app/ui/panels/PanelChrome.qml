import QtQuick
import Parlora.Ui

// The floating panels' surface: a dark, nearly opaque rounded rectangle with a faint white rim and
// a soft shadow below, whatever the main window's appearance.
Item {
    id: chrome
    Rectangle {
        // The shadow: black at 40 %, 8 points down.
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.bottomMargin: -8
        anchors.leftMargin: 2
        anchors.rightMargin: 2
        radius: 14
        color: Qt.rgba(0, 0, 0, 0.4)
        opacity: 0.5
    }
    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Qt.rgba(0.11, 0.11, 0.13, 0.94)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.1)
    }
}
