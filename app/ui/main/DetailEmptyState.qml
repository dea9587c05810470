import QtQuick
import Parlora.Ui

// The detail pane with no meeting selected and nothing recording.
Item {
    objectName: "detailEmptyState"
    Column {
        anchors.centerIn: parent
        spacing: Theme.spacingMedium
        Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "waveform"; size: 64; color: Theme.accent; gradient: true }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Wähle ein Meeting"
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Oder starte eine neue Aufnahme über die Sidebar."
            font.pixelSize: 14
            color: Theme.secondaryText
        }
    }
}
