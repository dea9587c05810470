import QtQuick
import Parlora.Ui

// A small plain button on an accent-tinted capsule ("Herunterladen", "Erneut versuchen"), reached by
// Tab and pressed by Space or Return while it is enabled.
Rectangle {
    id: button
    property string text
    property string symbol
    property color tint: Theme.accent
    signal clicked()

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: Theme.alpha(tint, 0.18)
    opacity: enabled ? 1 : 0.5
    activeFocusOnTab: true
    Keys.forwardTo: keys
    ButtonKeys { id: keys; onPressed: if (button.enabled) button.clicked() }
    FocusRing { objectName: button.objectName + "Focus"; targetRadius: button.radius }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Symbol {
            visible: button.symbol !== ""
            anchors.verticalCenter: parent.verticalCenter
            name: button.symbol
            size: 11
            color: button.tint
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: button.tint
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
