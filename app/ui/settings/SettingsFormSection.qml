import QtQuick
import Parlora.Ui

// One group of a settings form: its title above a card holding the rows.
Column {
    id: section
    property string title
    default property alias rows: body.data
    spacing: 6

    Text {
        text: section.title
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: Theme.primaryText
    }
    MaterialPanel {
        width: section.width
        height: body.implicitHeight + 2 * Theme.spacingSmall
        radius: Theme.radiusSmall
        Column {
            id: body
            anchors.fill: parent
            anchors.margins: Theme.spacingSmall
            anchors.leftMargin: Theme.spacingMedium
            anchors.rightMargin: Theme.spacingMedium
            spacing: Theme.spacingSmall
        }
    }
}
