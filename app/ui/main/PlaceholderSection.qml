import QtQuick
import Parlora.Ui

// A centred notice for a section without content of its own: symbol, title and message.
Item {
    id: placeholder
    required property string title
    required property string icon
    required property string message

    Column {
        anchors.centerIn: parent
        spacing: Theme.spacingMedium
        Symbol {
            anchors.horizontalCenter: parent.horizontalCenter
            name: placeholder.icon
            size: 48
            color: Theme.accent
            gradient: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: placeholder.title
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(420, implicitWidth)
            text: placeholder.message
            visible: text.length > 0
            font.pixelSize: 13
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
    }
}
