import QtQuick
import Parlora.Ui

// "Sprech-Anteile": one bar per speaker, most speaking time first.
Rectangle {
    id: card
    property var shares: []
    implicitHeight: column.implicitHeight + 2 * Theme.spacingMedium
    radius: Theme.radiusMedium
    color: Theme.ultraThinMaterial
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.06)
    Column {
        id: column
        x: Theme.spacingMedium; y: Theme.spacingMedium
        width: card.width - 2 * Theme.spacingMedium
        spacing: 6
        SectionHeading { symbol: "chart.bar.fill"; tint: Theme.systemCyan; title: "Sprech-Anteile" }
        Column {
            width: parent.width
            spacing: 4
            Repeater {
                model: card.shares
                Row {
                    required property var modelData
                    width: column.width
                    spacing: 8
                    Text { width: 100; text: modelData.displayName; elide: Text.ElideRight; color: Theme.primaryText; font.pixelSize: 11; font.weight: Font.DemiBold; anchors.verticalCenter: parent.verticalCenter }
                    Item {
                        id: track
                        width: parent.width - 100 - 36 - 16
                        height: 6
                        anchors.verticalCenter: parent.verticalCenter
                        Rectangle { anchors.fill: parent; radius: 3; color: Qt.rgba(1, 1, 1, 0.06) }
                        Rectangle { width: Math.max(track.width * modelData.share, 4); height: 6; radius: 3; color: modelData.color }
                    }
                    Text { width: 36; horizontalAlignment: Text.AlignRight; text: modelData.percent; color: Theme.secondaryText; font.pixelSize: 10; font.family: "monospace"; anchors.verticalCenter: parent.verticalCenter }
                }
            }
        }
    }
}
