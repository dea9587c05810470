import QtQuick
import Parlora.Ui

// One level bar of the floating recorder: a short label left of a thin capsule, full from a level
// of about 0.714 on.
Row {
    id: meter
    required property string label
    required property real level
    required property color color
    spacing: 6

    Text {
        width: 26
        anchors.verticalCenter: parent.verticalCenter
        text: meter.label
        font.pixelSize: 9
        font.bold: true
        color: Qt.rgba(1, 1, 1, 0.6)
    }
    Item {
        width: meter.width - 32
        height: 4
        anchors.verticalCenter: parent.verticalCenter
        Rectangle { anchors.fill: parent; radius: 2; color: Qt.rgba(1, 1, 1, 0.08) }
        Rectangle {
            objectName: "meterFill"
            height: parent.height
            radius: 2
            width: parent.width * Format.levelFraction(meter.level)
            Behavior on width { NumberAnimation { duration: 100; easing.type: Easing.OutQuad } }
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Qt.lighter(meter.color, 1.25) }
                GradientStop { position: 1; color: meter.color }
            }
        }
    }
}
