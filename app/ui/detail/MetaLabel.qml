import QtQuick
import Parlora.Ui

// One label of the meta line under the title: a symbol and a text.
Row {
    property string symbol
    property string text
    spacing: 4
    Symbol { name: parent.symbol; size: 12; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
    Text { text: parent.text; color: Theme.secondaryText; font.pixelSize: 12; font.weight: Font.Medium }
}
