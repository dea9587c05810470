import QtQuick
import Parlora.Ui

// One highlight with its time, kind and up to six transcript lines; a click plays from it.
Rectangle {
    id: card
    property var marker: ({})
    signal jump()
    implicitHeight: column.implicitHeight + 2 * Theme.spacingMedium
    radius: Theme.radiusMedium
    color: Theme.ultraThinMaterial
    border.width: 1
    border.color: Qt.rgba(1, 0.8, 0, 0.3)
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: card.jump() }
    Column {
        id: column
        x: Theme.spacingMedium; y: Theme.spacingMedium
        width: card.width - 2 * Theme.spacingMedium
        spacing: 8
        Item {
            width: parent.width
            height: 20
            Row {
                spacing: 8
                anchors.verticalCenter: parent.verticalCenter
                Symbol { name: card.marker.symbol || "bookmark.fill"; size: 13; color: "#ffcc00"; anchors.verticalCenter: parent.verticalCenter }
                Text { text: card.marker.timeText || ""; color: Theme.primaryText; font.pixelSize: 13; font.weight: Font.DemiBold; font.family: "monospace" }
                Rectangle {
                    width: badge.implicitWidth + 12; height: badge.implicitHeight + 4; radius: height / 2
                    color: Qt.rgba(1, 0.8, 0, 0.18)
                    anchors.verticalCenter: parent.verticalCenter
                    Text { id: badge; anchors.centerIn: parent; text: card.marker.badge || ""; color: "#ffcc00"; font.pixelSize: 10; font.weight: Font.DemiBold }
                }
            }
            Symbol { anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; name: "play.circle.fill"; size: 18; color: Theme.accent; gradient: true }
        }
        Column {
            visible: (card.marker.context || []).length > 0
            width: parent.width
            spacing: 4
            Repeater {
                model: card.marker.context || []
                Row {
                    required property var modelData
                    spacing: 6
                    Text { width: 70; text: modelData.label; elide: Text.ElideRight; color: modelData.color; font.pixelSize: 11; font.weight: Font.DemiBold }
                    Text { width: column.width - 76; text: modelData.text; maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight; color: Theme.primaryText; font.pixelSize: 12 }
                }
            }
        }
        Text {
            visible: (card.marker.context || []).length === 0
            text: "Kein Transkript-Kontext (Highlight liegt vor der Transkription)."
            color: Theme.secondaryText
            font.pixelSize: 11
        }
    }
}
