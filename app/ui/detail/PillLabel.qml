import QtQuick
import QtQuick.Controls
import Parlora.Ui

// The small capsule button with "arrow.clockwise": "Neu erstellen", "Erneut analysieren".
Rectangle {
    id: pill
    property string text
    property string tooltip
    signal clicked()
    width: row.implicitWidth + 20
    height: row.implicitHeight + 10
    radius: height / 2
    color: Qt.rgba(1, 1, 1, 0.06)
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Symbol { name: "arrow.clockwise"; size: 11; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
        Text { text: pill.text; color: Theme.secondaryText; font.pixelSize: 11; font.weight: Font.DemiBold }
    }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: pill.clicked() }
    ToolTip.visible: area.containsMouse && tooltip !== ""
    ToolTip.delay: 600
    ToolTip.text: tooltip
}
