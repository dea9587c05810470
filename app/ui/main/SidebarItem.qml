import QtQuick
import Parlora.Ui

// One entry of the icon sidebar: a 44-point tile with the section's symbol and its title below,
// tinted with the accent while its section is shown, faintly lit while the pointer is over it.
Item {
    id: item
    required property int section
    required property int current
    signal chosen(int section)

    readonly property bool selected: current === section
    property bool hovering: false

    objectName: "sidebar-" + Sections.caseName(section)
    width: 80
    implicitHeight: column.implicitHeight

    Column {
        id: column
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 4
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 44; height: 44; radius: 10
            color: item.selected ? Theme.alpha(Theme.accent, 0.18)
                                 : (item.hovering ? Qt.rgba(1, 1, 1, 0.06) : "transparent")
            Behavior on color { ColorAnimation { duration: 150 } }
            Symbol {
                anchors.centerIn: parent
                name: Sections.symbolName(item.section)
                size: 16
                color: item.selected ? Theme.accent : Theme.secondaryText
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 80
            horizontalAlignment: Text.AlignHCenter
            text: Sections.title(item.section)
            font.pixelSize: 10
            font.weight: item.selected ? Font.DemiBold : Font.Medium
            color: item.selected ? Theme.accent : Theme.secondaryText
            // One line; a long title shrinks to 80 % before it is cut.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 8
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        onEntered: item.hovering = true
        onExited: item.hovering = false
        onClicked: item.chosen(item.section)
    }
}
