import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// Every meeting's action items in one list: open, completed or all, narrowed by a search over the
// description, the assignee and the meeting's title. Ticking, deleting and opening the meeting go
// through the view model, which saves the meeting; each names the card's item, not its place.
Item {
    id: dashboard
    objectName: "actionItemsDashboard"
    required property var viewModel
    signal openMeeting(string meetingID)
    // The height a banner over the window's foot takes: the page ends as much lower.
    property real bannerRoom: 0

    ActionItemsModel {
        id: rows
        viewModel: dashboard.viewModel
        search: searchField.text
    }

    Column {
        id: top
        x: Theme.spacingXLarge
        y: Theme.spacingXLarge
        width: dashboard.width - 2 * Theme.spacingXLarge
        spacing: Theme.spacingMedium

        Item {
            width: parent.width
            height: header.implicitHeight
            DashboardHeader { id: header; title: "Action Items"; subtitle: "Alle offenen Aufgaben aus allen Meetings." }
            Row {
                id: filterControl
                objectName: "actionFilter"
                anchors.right: parent.right
                width: 280
                height: 26
                Repeater {
                    model: [{ raw: "open", title: "Offen" }, { raw: "completed", title: "Erledigt" }, { raw: "all", title: "Alle" }]
                    delegate: Rectangle {
                        id: segment
                        required property var modelData
                        required property int index
                        objectName: "filter-" + modelData.raw
                        width: filterControl.width / 3
                        height: filterControl.height
                        radius: 6
                        color: rows.filter === modelData.raw ? Theme.accent : Theme.ultraThinMaterial
                        border.width: 1
                        border.color: Theme.divider
                        Text {
                            anchors.centerIn: parent
                            text: segment.modelData.title
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: rows.filter === segment.modelData.raw ? "white" : Theme.primaryText
                        }
                        MouseArea { anchors.fill: parent; onClicked: rows.filter = segment.modelData.raw }
                    }
                }
            }
        }
        DashboardSearchField { id: searchField; width: parent.width }
    }

    ListView {
        id: list
        objectName: "actionItemList"
        anchors.top: top.bottom
        anchors.topMargin: Theme.spacingMedium
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingXLarge
        // The list ends above the section's margin, which the banner takes part of.
        bottomMargin: footRoom.room
        FootRoom { id: footRoom; page: list; wanted: Math.max(0, dashboard.bannerRoom - list.anchors.bottomMargin) }
        x: Theme.spacingXLarge
        width: top.width
        clip: true
        spacing: 8
        model: rows
        // At the page's right edge, beside the cards, as the other pages' bars: over the list it lay
        // across the cards' right edge.
        ScrollBar.vertical: DashboardScrollBar { page: list; section: dashboard }
        delegate: DashboardCard {
            id: card
            required property int index
            required property string itemDescription
            required property string assignee
            required property bool completed
            required property string meetingTitle
            required property string dateText
            required property string meetingID
            required property string itemID
            objectName: "actionCard-" + index
            width: list.width

            Symbol {
                objectName: "actionCheck-" + card.index
                name: card.completed ? "checkmark.circle.fill" : "circle"
                size: 16
                color: card.completed ? Theme.systemGreen : Theme.secondaryText
                MouseArea {
                    id: checkArea
                    anchors.fill: parent
                    anchors.margins: -4
                    hoverEnabled: true
                    ToolTip.visible: containsMouse
                    ToolTip.text: card.completed ? "Als offen markieren" : "Als erledigt markieren"
                    onClicked: rows.toggle(card.meetingID, card.itemID)
                }
            }
            Column {
                width: card.width - 2 * Theme.spacingMedium - 16 - 12 - 12 - 3 * Theme.spacingSmall
                spacing: 2
                Text {
                    width: parent.width
                    text: card.itemDescription
                    wrapMode: Text.WordWrap
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    font.strikeout: card.completed
                    color: Theme.primaryText
                }
                Row {
                    spacing: 6
                    Text {
                        visible: card.assignee.length > 0
                        text: card.assignee
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: Theme.accent
                    }
                    Text { text: "aus „" + card.meetingTitle + "“"; font.pixelSize: 10; color: Theme.secondaryText }
                    Text { text: card.dateText; font.pixelSize: 10; color: Theme.alpha(Theme.secondaryText, 0.7) }
                }
                MouseArea {
                    // The whole text block opens the meeting, blank parts included.
                    parent: card
                    anchors.fill: parent
                    anchors.leftMargin: Theme.spacingMedium + 16 + Theme.spacingSmall
                    anchors.rightMargin: Theme.spacingMedium + 24 + 2 * Theme.spacingSmall
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onClicked: (mouse) => {
                        if (mouse.button === Qt.RightButton)
                            menu.popup()
                        else
                            dashboard.openMeeting(rows.openMeeting(card.meetingID))
                    }
                }
            }
            Symbol {
                objectName: "actionDelete-" + card.index
                name: "trash"
                size: 12
                color: Theme.secondaryText
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -4
                    hoverEnabled: true
                    ToolTip.visible: containsMouse
                    ToolTip.text: "Action Item löschen"
                    onClicked: rows.remove(card.meetingID, card.itemID)
                }
            }
            Symbol { name: "arrow.up.right.square"; size: 12; color: Theme.secondaryText }

            Menu {
                id: menu
                objectName: "cardMenu"
                MenuItem { text: "Im Meeting öffnen"; onTriggered: dashboard.openMeeting(rows.openMeeting(card.meetingID)) }
                MenuItem { text: card.completed ? "Als offen markieren" : "Erledigt markieren"; onTriggered: rows.toggle(card.meetingID, card.itemID) }
                MenuSeparator {}
                MenuItem { text: "Löschen"; onTriggered: rows.remove(card.meetingID, card.itemID) }
            }
        }
    }

    // Where no row passes: one quiet line.
    Text {
        objectName: "actionItemsEmpty"
        visible: rows.emptyText !== ""
        anchors.top: list.top
        anchors.topMargin: Theme.spacingLarge
        anchors.horizontalCenter: list.horizontalCenter
        width: list.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: rows.emptyText
        font.pixelSize: 13
        color: Theme.secondaryText
    }
}
