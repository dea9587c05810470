import QtQuick
import Parlora.Ui

// The card of one dashboard entry: a row of content on an ultra-thin fill with a faint rim.
Rectangle {
    id: card
    default property alias content: row.data
    implicitHeight: row.implicitHeight + 2 * Theme.spacingMedium
    radius: Theme.radiusMedium
    color: Theme.ultraThinMaterial
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.06)
    Row {
        id: row
        x: Theme.spacingMedium
        y: Theme.spacingMedium
        width: card.width - 2 * Theme.spacingMedium
        spacing: Theme.spacingSmall
    }
}
