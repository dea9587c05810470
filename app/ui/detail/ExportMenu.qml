import QtQuick
import QtQuick.Controls
import Parlora.Ui

// The share button: Markdown, text, PDF and ZIP exports, the mail draft and the action items as
// reminders. The file exports ask where to save with the save dialog. Here the reminders go to
// iCalendar lists of our own (the other platform's reminders app does not exist), and the item says so.
Rectangle {
    id: button
    objectName: "exportMenuButton"
    required property var detail
    // The save dialog shows (with its question before a replace): it dims the window.
    readonly property bool dialogOpen: saveDialog.visible
    width: 36; height: 36; radius: 18
    color: Theme.ultraThinMaterial
    Symbol { anchors.centerIn: parent; name: "square.and.arrow.up"; size: 14; color: Theme.accent }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: menu.popup(button, 0, button.height) }

    function askWhereToSave(format) {
        saveDialog.openFor(format)
    }

    // A menu entry with a symbol column, so the titles of entries with and without a symbol align.
    component SymbolMenuItem: MenuItem {
        id: entry
        property string symbol: ""
        contentItem: Row {
            spacing: 8
            readonly property color tint: entry.highlighted ? entry.palette.highlightedText : entry.palette.windowText
            Item {
                width: 16; height: 16
                anchors.verticalCenter: parent.verticalCenter
                Symbol { anchors.centerIn: parent; visible: entry.symbol !== ""; name: entry.symbol || "checklist"; size: 12; color: parent.parent.tint }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: entry.text
                font: entry.font
                color: parent.tint
            }
        }
    }

    Menu {
        id: menu
        objectName: "exportMenu"
        width: 300
        SymbolMenuItem { objectName: "export-markdown"; text: "Export · Markdown"; onTriggered: button.askWhereToSave("markdown") }
        SymbolMenuItem { objectName: "export-txt"; text: "Export · Text"; onTriggered: button.askWhereToSave("txt") }
        SymbolMenuItem { objectName: "export-pdf"; text: "Export · PDF"; onTriggered: button.askWhereToSave("pdf") }
        // One ZIP export of a meeting at a time: while it runs, the item says so and offers no second.
        SymbolMenuItem {
            objectName: "export-zip"
            text: button.detail.zipExportRunning ? button.detail.zipExportStatus : "Export · ZIP (alles inkl. Audio)"
            enabled: !button.detail.zipExportRunning
            onTriggered: button.detail.exportZip()
        }
        MenuSeparator {}
        SymbolMenuItem {
            objectName: "mailDraft"
            text: "E-Mail-Draft an Teilnehmer"
            symbol: "envelope"
            onTriggered: button.detail.openMailDraft()
        }
        SymbolMenuItem {
            objectName: "exportReminders"
            text: button.detail.remindersTitle
            symbol: "checklist"
            onTriggered: button.detail.exportReminders()
        }
    }
    SaveFileDialog {
        id: saveDialog
        services: button.detail.services
        // The dialog exports the meeting shown when it opened, through this screen, which tells how.
        detail: button.detail
    }
}
