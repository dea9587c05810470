import QtQuick
import Parlora.Ui

// One statistic: a badge with its symbol, the value large in the accent colour, the label below.
Item {
    id: card
    required property string value
    required property string label
    required property string systemImage
    implicitHeight: 44 + 2 * 16

    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusLarge
        color: Theme.ultraThinMaterial
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.08)
    }
    Row {
        anchors.fill: parent
        anchors.margins: 16
        spacing: Theme.spacingMedium
        Rectangle {
            width: 44; height: 44; radius: 22
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.alpha(Theme.accent, 0.16)
            Symbol { anchors.centerIn: parent; name: card.systemImage; size: 17; color: Theme.accent; gradient: true }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            Text { text: card.value; font.pixelSize: 28; font.bold: true; color: Theme.accent }
            Text { text: card.label; font.pixelSize: 11; font.weight: Font.Medium; color: Theme.secondaryText }
        }
    }
}
