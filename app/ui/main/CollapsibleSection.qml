import QtQuick
import Parlora.Ui

// A titled group that folds and unfolds from its header and remembers that under a settings key.
Column {
    id: section
    required property string title
    required property int count
    required property bool defaultExpanded
    required property string storageKey
    required property var home // the HomeModel: the stored flag
    default property alias content: body.data
    property bool expanded: home.storedFlag(storageKey, defaultExpanded)

    spacing: Theme.spacingMedium

    Item {
        objectName: "sectionHeader-" + section.title
        width: section.width
        height: 20
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron.right"
                size: 10
                color: Theme.secondaryText
                rotation: section.expanded ? 90 : 0
                Behavior on rotation { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
            }
            SectionLabel { anchors.verticalCenter: parent.verticalCenter; text: section.title }
        }
        Text {
            objectName: "sectionCount-" + section.title
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: section.home.eventCountText(section.count)
            font.pixelSize: 11
            color: Theme.secondaryText
        }
        MouseArea {
            anchors.fill: parent
            onClicked: {
                section.expanded = !section.expanded
                section.home.storeFlag(section.storageKey, section.expanded)
            }
        }
    }
    Column {
        id: body
        visible: section.expanded
        width: section.width
        spacing: 8
    }
}
