import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic
import Parlora.Ui

// One meeting of the list: status dot, title, time · duration · participants, and a delete
// button while the pointer is over the row (with a confirmation); the context menu deletes at once.
// The dot takes the colour of the detail's status pill, and a recording cut off says so as the pill does.
Item {
    id: row
    required property string meetingId
    required property string title
    required property string timeText
    required property string durationText
    required property string participantsText
    required property string tone // the status pill's: "recording", "busy", "done", "failed", "interrupted"
    property string statusNote // "Aufnahme unterbrochen", else empty
    required property bool selected
    signal clicked()
    signal deleteRequested()
    // Its delete confirmation shows: it dims the window, and the window's banner goes under it.
    readonly property bool confirming: popups.item?.confirm.visible ?? false

    property bool hovering: hover.containsMouse || deleteArea.containsMouse
    objectName: "meetingRow-" + meetingId
    implicitHeight: column.implicitHeight + 2 * Theme.spacingSmall

    function statusColor() {
        switch (tone) {
        case "recording": return Theme.recording
        case "busy": return Theme.systemOrange
        case "done": return Theme.systemGreen
        default: return Theme.systemGrey
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusSmall
        color: row.selected ? Theme.alpha(Theme.accent, 0.15) : "transparent"
        border.width: 1
        border.color: row.selected ? Theme.alpha(Theme.accent, 0.3) : "transparent"
    }
    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: (mouse) => {
            if (mouse.button === Qt.RightButton) {
                popups.active = true
                popups.item.menu.popup()
            } else {
                row.clicked()
            }
        }
    }
    Item {
        id: dot
        x: Theme.spacingSmall
        anchors.verticalCenter: parent.verticalCenter
        width: 8; height: 8
        Rectangle {
            anchors.centerIn: parent
            visible: row.tone === "recording"
            width: 12; height: 12; radius: 6
            color: "transparent"
            border.width: 2
            border.color: Theme.alpha(Theme.recording, 0.4)
        }
        Rectangle { objectName: "statusDot"; anchors.fill: parent; radius: 4; color: row.statusColor() }
    }
    Column {
        id: column
        anchors.left: dot.right
        anchors.leftMargin: Theme.spacingSmall
        anchors.right: deleteButton.visible ? deleteButton.left : parent.right
        anchors.rightMargin: Theme.spacingSmall
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            width: parent.width
            text: row.title
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 13
            font.weight: Font.Medium
            color: Theme.primaryText
        }
        Row {
            spacing: 6
            Text { text: row.timeText; font.pixelSize: 11; color: Theme.secondaryText }
            Text { visible: row.durationText !== ""; text: "·"; font.pixelSize: 11; color: Theme.secondaryText }
            Text { visible: row.durationText !== ""; text: row.durationText; font.pixelSize: 11; color: Theme.secondaryText }
            Text { visible: row.participantsText !== ""; text: "·"; font.pixelSize: 11; color: Theme.secondaryText }
            Text { visible: row.participantsText !== ""; text: row.participantsText; font.pixelSize: 11; color: Theme.secondaryText }
            Text { visible: row.statusNote !== ""; text: "·"; font.pixelSize: 11; color: Theme.secondaryText }
            Text {
                objectName: "statusNote"
                visible: row.statusNote !== ""
                width: Math.min(implicitWidth, Math.max(0, column.width - x))
                text: row.statusNote
                elide: Text.ElideRight
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: row.statusColor()
            }
        }
    }
    Rectangle {
        id: deleteButton
        objectName: "deleteButton"
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingSmall
        anchors.verticalCenter: parent.verticalCenter
        visible: row.hovering
        width: 12 + 2 * 6 + 2
        height: 12 + 2 * 4 + 2
        radius: height / 2
        color: Theme.alpha(Theme.recording, 0.15)
        Symbol { anchors.centerIn: parent; name: "trash"; size: 11; color: Theme.recording }
        ToolTip.visible: deleteArea.containsMouse
        ToolTip.text: "Meeting löschen"
        MouseArea {
            id: deleteArea
            anchors.fill: parent
            hoverEnabled: true
            onClicked: { popups.active = true; popups.item.confirm.open() }
        }
    }
    // The menu and the confirmation are built on first use: a list of thousands of rows pays nothing.
    Loader {
        id: popups
        active: false
        sourceComponent: Item {
            property alias menu: contextMenu
            property alias confirm: confirm
            Menu {
                id: contextMenu
                MenuItem {
                    text: "Löschen"
                    icon.source: "qrc:/qt/qml/Parlora/Ui/kit/symbols/trash.svg"
                    onTriggered: row.deleteRequested()
                }
            }
            // The keyboard goes into it and stays there while it asks: "Abbrechen" has the focus when it
            // comes, Tab goes to "Löschen" and back, Space and Return press the one with the focus,
            // Escape cancels.
            Dialog {
                id: confirm
                objectName: "deleteConfirmation"
                modal: true
                focus: true
                onOpened: cancelDelete.forceActiveFocus()
                // Centred in the window, whatever the row's place in the list.
                onAboutToShow: {
                    const p = row.mapFromItem(null, (row.Window.width - width) / 2, (row.Window.height - height) / 2)
                    x = p.x
                    y = p.y
                }
                title: "Meeting wirklich löschen?"
                Text { text: row.title; color: Theme.primaryText; font.pixelSize: 13 }
                footer: DialogButtonBox {
                    QuestionButton {
                        objectName: "confirmDelete"
                        text: "Löschen"
                        DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        onClicked: { confirm.close(); row.deleteRequested() }
                    }
                    QuestionButton {
                        id: cancelDelete
                        objectName: "cancelDelete"
                        text: "Abbrechen"
                        DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        onClicked: confirm.close()
                    }
                }
            }
        }
    }
}
