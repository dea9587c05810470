import QtQuick
import Parlora.Ui

// One line of the welcome page's feature list: a tinted badge, a title and a wrapping subtitle.
Item {
    id: row
    property string icon
    property color tint
    property string title
    property string subtitle
    implicitHeight: Math.max(36, texts.implicitHeight)
    Rectangle {
        id: badge
        width: 36; height: 36; radius: 18
        color: Theme.alpha(row.tint, 0.18)
        Symbol { anchors.centerIn: parent; name: row.icon; size: 15; color: row.tint }
    }
    Column {
        id: texts
        anchors.left: badge.right
        anchors.leftMargin: Theme.spacingMedium
        anchors.right: parent.right
        spacing: 2
        Text { text: row.title; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.primaryText }
        Text {
            width: parent.width
            text: row.subtitle
            wrapMode: Text.WordWrap
            lineHeight: 1.15
            font.pixelSize: 12
            color: Theme.secondaryText
        }
    }
}
