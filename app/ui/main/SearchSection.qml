import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// Full-text search over all meetings with a tag filter; a click on a result selects that meeting.
Item {
    id: search
    objectName: "searchSection"
    required property var viewModel
    // The height a banner over the window's foot takes: the page ends as much lower.
    property real bannerRoom: 0

    SearchModel {
        id: model
        viewModel: search.viewModel
        query: field.text
    }

    Column {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.spacingXLarge
        spacing: Theme.spacingMedium
        Text { text: "Suche"; font.pixelSize: 28; font.bold: true; color: Theme.primaryText }
        Rectangle {
            width: parent.width
            height: field.implicitHeight + 2 * 12
            radius: Theme.radiusMedium
            color: Theme.ultraThinMaterial
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.1)
            Row {
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                spacing: Theme.spacingSmall
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "magnifyingglass"; size: 15; color: Theme.secondaryText }
                TextField {
                    id: field
                    objectName: "searchField"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - x
                    background: null
                    padding: 0
                    font.pixelSize: 15
                    color: Theme.primaryText
                    placeholderText: "Titel, Transkript, Action Items, Tags …"
                    placeholderTextColor: Theme.secondaryText
                }
            }
        }
        Flickable {
            objectName: "tagStrip"
            visible: model.allTags.length > 0
            width: parent.width
            height: chips.implicitHeight
            contentWidth: chips.implicitWidth
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Row {
                id: chips
                spacing: 6
                Repeater {
                    model: [""].concat(model.allTags)
                    Rectangle {
                        required property var modelData
                        readonly property bool chosen: modelData === model.effectiveTag
                        objectName: "chip-" + (modelData === "" ? "Alle" : modelData)
                        width: chipText.implicitWidth + 16
                        height: chipText.implicitHeight + 8
                        radius: height / 2
                        color: chosen ? Theme.alpha(Theme.accent, 0.18) : Qt.rgba(1, 1, 1, 0.04)
                        Text {
                            id: chipText
                            anchors.centerIn: parent
                            text: modelData === "" ? "Alle" : "#" + modelData
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            color: parent.chosen ? Theme.accent : Theme.secondaryText
                        }
                        MouseArea { anchors.fill: parent; onClicked: model.chooseTag(modelData) }
                    }
                }
            }
        }
        ListView {
            id: results
            objectName: "searchResults"
            width: parent.width
            height: column.height - y
            clip: true
            spacing: 8
            model: model
            // The list ends above the section's margin, which the banner takes part of.
            bottomMargin: footRoom.room
            FootRoom { id: footRoom; page: results; wanted: Math.max(0, search.bannerRoom - Theme.spacingXLarge) }
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            // Where nothing is listed: one quiet line.
            Text {
                objectName: "searchEmpty"
                visible: model.emptyText !== ""
                y: Theme.spacingLarge
                width: results.width
                horizontalAlignment: Text.AlignHCenter
                text: model.emptyText
                font.pixelSize: 13
                color: Theme.secondaryText
            }
            delegate: Item {
                required property string meetingId
                required property string title
                required property string dateText
                required property string snippet
                required property var tags
                width: ListView.view.width
                height: card.implicitHeight + 2 * Theme.spacingMedium
                Rectangle {
                    anchors.fill: parent
                    radius: Theme.radiusMedium
                    color: Theme.ultraThinMaterial
                    border.width: 1
                    border.color: Qt.rgba(1, 1, 1, 0.08)
                }
                Column {
                    id: card
                    anchors.fill: parent
                    anchors.margins: Theme.spacingMedium
                    spacing: 4
                    Item {
                        width: parent.width
                        height: titleText.implicitHeight
                        Text { id: titleText; width: parent.width - dateLabel.implicitWidth - 16; text: title; elide: Text.ElideRight; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
                        Text { id: dateLabel; anchors.right: parent.right; text: dateText; font.pixelSize: 11; color: Theme.secondaryText }
                    }
                    Text {
                        visible: snippet !== ""
                        width: parent.width
                        text: snippet
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font.pixelSize: 11
                        color: Theme.secondaryText
                    }
                    Row {
                        visible: tags.length > 0
                        spacing: 4
                        Repeater {
                            model: tags
                            Text { required property var modelData; text: modelData; font.pixelSize: 9; font.weight: Font.DemiBold; color: Theme.systemCyan }
                        }
                    }
                }
                MouseArea { anchors.fill: parent; onClicked: model.select(meetingId) }
            }
        }
    }
}
