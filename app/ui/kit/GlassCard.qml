import QtQuick
import Parlora.Ui

// The translucent card of the content blocks: content inset by the medium spacing on a flat
// translucent fill (no backdrop blur here), a faint inner border and a soft shadow below.
Item {
    id: card
    property real radius: Theme.radiusLarge
    default property alias content: inner.data

    implicitWidth: inner.childrenRect.width + 2 * Theme.spacingMedium
    implicitHeight: inner.childrenRect.height + 2 * Theme.spacingMedium

    Rectangle {
        // The shadow: black at 8 %, 4 points down.
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: -4
        radius: card.radius
        color: Qt.rgba(0, 0, 0, 0.08)
    }
    Rectangle {
        anchors.fill: parent
        radius: card.radius
        color: Theme.ultraThinMaterial
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.08)
    }
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: Theme.spacingMedium
    }
}
