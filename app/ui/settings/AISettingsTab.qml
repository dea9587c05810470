import QtQuick
import Parlora.Ui

// The AI section.
Flickable {
    id: tab
    property var services
    contentHeight: column.implicitHeight + 2 * Theme.spacingLarge
    clip: true
    Column {
        id: column
        x: Theme.spacingLarge
        y: Theme.spacingLarge
        width: tab.width - 2 * Theme.spacingLarge
        spacing: Theme.spacingLarge
    }
}
