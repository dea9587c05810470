import QtQuick
import Parlora.Ui

// One thing the application does: a tinted badge, a title and a short text.
Item {
    id: card
    required property string icon
    required property color color
    required property string title
    required property string detail
    implicitHeight: Math.max(44, column.implicitHeight) + 2 * 16

    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusLarge
        color: Theme.ultraThinMaterial
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.08)
    }
    Rectangle {
        id: badge
        x: 16; y: 16
        width: 44; height: 44; radius: 12
        color: Theme.alpha(card.color, 0.18)
        Symbol { anchors.centerIn: parent; name: card.icon; size: 18; color: card.color; gradient: true }
    }
    Column {
        id: column
        anchors.left: badge.right
        anchors.leftMargin: Theme.spacingMedium
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 16
        spacing: 4
        Text { width: parent.width; text: card.title; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.primaryText; wrapMode: Text.WordWrap }
        Text { width: parent.width; text: card.detail; font.pixelSize: 12; color: Theme.secondaryText; wrapMode: Text.WordWrap; lineHeight: 1.15 }
    }
}
