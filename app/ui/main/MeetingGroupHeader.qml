import QtQuick
import Parlora.Ui

// The header of a date group: chevron, title, count; a press folds or unfolds the group.
Item {
    id: header
    required property string title
    required property int groupCount
    required property bool expanded
    signal toggled()

    objectName: "groupHeader-" + title
    implicitHeight: 22

    Row {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 6
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "chevron.right"
            size: 9
            color: Theme.secondaryText
            rotation: header.expanded ? 90 : 0
            Behavior on rotation { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
        }
        SectionLabel { anchors.verticalCenter: parent.verticalCenter; text: header.title }
    }
    Rectangle {
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        width: countText.implicitWidth + 12
        height: countText.implicitHeight + 4
        radius: height / 2
        color: Qt.rgba(1, 1, 1, 0.06)
        Text {
            id: countText
            anchors.centerIn: parent
            text: header.groupCount
            font.pixelSize: 10
            font.weight: Font.DemiBold
            font.family: "DejaVu Sans Mono"
            color: Theme.secondaryText
        }
    }
    MouseArea { anchors.fill: parent; onClicked: header.toggled() }
}
