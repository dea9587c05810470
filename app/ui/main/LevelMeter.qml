import QtQuick
import Parlora.Ui

// A labelled bar for one audio level; full from a level of about 0.714 on.
Column {
    id: meter
    required property string label
    required property real level
    required property color color
    spacing: 6

    Text {
        text: meter.label
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: Theme.secondaryText
    }
    Item {
        width: meter.width
        height: 6
        Rectangle {
            anchors.fill: parent
            radius: 3
            color: Theme.alpha(Theme.quaternaryFill, 0.4)
        }
        Rectangle {
            objectName: "levelFill"
            height: parent.height
            radius: 3
            width: parent.width * Format.levelFraction(meter.level)
            Behavior on width { NumberAnimation { duration: 100; easing.type: Easing.OutQuad } }
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Qt.lighter(meter.color, 1.2) }
                GradientStop { position: 1; color: meter.color }
            }
        }
    }
}
