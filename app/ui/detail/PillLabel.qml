import QtQuick
import QtQuick.Controls
import Parlora.Ui

// The small capsule button with "arrow.clockwise": "Neu erstellen", "Erneut analysieren". While
// what it started runs, the arrow turns and the capsule takes the accent colour.
Rectangle {
    id: pill
    property string text
    property string tooltip
    property bool running: false
    signal clicked()
    width: row.implicitWidth + 20
    height: row.implicitHeight + 10
    radius: height / 2
    color: running ? Theme.alpha(Theme.accent, 0.18) : Qt.rgba(1, 1, 1, 0.06)
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Symbol {
            objectName: "pillArrow"
            name: "arrow.clockwise"
            size: 11
            color: pill.running ? Theme.accent : Theme.secondaryText
            anchors.verticalCenter: parent.verticalCenter
            // A run that ends mid-turn finishes the turn: the arrow comes to rest upright.
            RotationAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite; alwaysRunToEnd: true; running: pill.running && pill.visible }
        }
        Text { text: pill.text; color: pill.running ? Theme.accent : Theme.secondaryText; font.pixelSize: 11; font.weight: Font.DemiBold }
    }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: pill.clicked() }
    ToolTip.visible: area.containsMouse && tooltip !== ""
    ToolTip.delay: 600
    ToolTip.text: tooltip
}
