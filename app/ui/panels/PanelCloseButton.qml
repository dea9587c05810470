import QtQuick
import Parlora.Ui

// The small round close button of the floating panels.
Rectangle {
    id: button
    signal clicked()
    width: 18
    height: 18
    radius: 9
    color: Qt.rgba(1, 1, 1, area.containsMouse ? 0.16 : 0.08)
    Symbol { anchors.centerIn: parent; name: "xmark"; size: 9; color: Qt.rgba(1, 1, 1, 0.6) }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: button.clicked() }
}
