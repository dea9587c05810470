import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// Every meeting's decisions, newest meeting first, with a search over the decision texts. A card
// opens its meeting or deletes its own decision (not its twins of the same text).
Item {
    id: log
    objectName: "decisionLog"
    required property var viewModel
    signal openMeeting(string meetingID)
    // The height a banner over the window's foot takes: the page ends as much lower.
    property real bannerRoom: 0

    DecisionLogModel {
        id: entries
        viewModel: log.viewModel
        search: searchField.text
    }

    Column {
        id: top
        x: Theme.spacingXLarge
        y: Theme.spacingXLarge
        width: log.width - 2 * Theme.spacingXLarge
        spacing: Theme.spacingMedium
        DashboardHeader { title: "Entscheidungen"; subtitle: "Alle Entscheidungen aus allen Meetings, chronologisch." }
        DashboardSearchField { id: searchField; width: parent.width }
    }

    ListView {
        id: list
        objectName: "decisionList"
        anchors.top: top.bottom
        anchors.topMargin: Theme.spacingMedium
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingXLarge
        // The list ends above the section's margin, which the banner takes part of.
        bottomMargin: footRoom.room
        FootRoom { id: footRoom; page: list; wanted: Math.max(0, log.bannerRoom - list.anchors.bottomMargin) }
        x: Theme.spacingXLarge
        width: top.width
        clip: true
        spacing: 8
        model: entries
        // At the page's right edge, beside the cards, as the other pages' bars: over the list it lay
        // across the cards' right edge.
        ScrollBar.vertical: DashboardScrollBar { page: list; section: log }
        delegate: DashboardCard {
            id: card
            required property int index
            required property string decisionText
            required property string meetingLine
            required property string meetingID
            required property string entryKey
            objectName: "decisionCard-" + index
            width: list.width

            Symbol { name: "checkmark.seal.fill"; size: 14; color: Theme.systemGreen }
            Column {
                width: card.width - 2 * Theme.spacingMedium - 14 - 12 - 2 * Theme.spacingSmall
                spacing: 2
                Text {
                    width: parent.width
                    text: card.decisionText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 13
                    color: Theme.primaryText
                }
                Text { text: card.meetingLine; font.pixelSize: 10; color: Theme.secondaryText }
                MouseArea {
                    parent: card
                    anchors.fill: parent
                    anchors.leftMargin: Theme.spacingMedium + 14 + Theme.spacingSmall
                    anchors.rightMargin: Theme.spacingMedium + 12 + Theme.spacingSmall
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onClicked: (mouse) => {
                        if (mouse.button === Qt.RightButton)
                            menu.popup()
                        else
                            log.openMeeting(entries.openMeeting(card.meetingID))
                    }
                }
            }
            Symbol {
                objectName: "decisionDelete-" + card.index
                name: "trash"
                size: 12
                color: Theme.secondaryText
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -4
                    hoverEnabled: true
                    ToolTip.visible: containsMouse
                    ToolTip.text: "Entscheidung löschen"
                    onClicked: entries.remove(card.entryKey)
                }
            }

            Menu {
                id: menu
                objectName: "cardMenu"
                MenuItem { text: "Im Meeting öffnen"; onTriggered: log.openMeeting(entries.openMeeting(card.meetingID)) }
                MenuSeparator {}
                MenuItem { text: "Löschen"; onTriggered: entries.remove(card.entryKey) }
            }
        }
    }

    // Where no row passes: one quiet line.
    Text {
        objectName: "decisionsEmpty"
        visible: entries.emptyText !== ""
        anchors.top: list.top
        anchors.topMargin: Theme.spacingLarge
        anchors.horizontalCenter: list.horizontalCenter
        width: list.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: entries.emptyText
        font.pixelSize: 13
        color: Theme.secondaryText
    }
}
