import QtQuick
import Parlora.Ui

// The heading of a summary block: a tinted symbol and the section label.
Row {
    property string symbol
    property color tint
    property string title
    spacing: 6
    Symbol { name: parent.symbol; size: 12; color: parent.tint; gradient: true; anchors.verticalCenter: parent.verticalCenter }
    SectionLabel { text: parent.title; anchors.verticalCenter: parent.verticalCenter }
}
