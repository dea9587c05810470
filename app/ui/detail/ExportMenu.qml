import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Parlora.Ui

// The share button: Markdown, text, PDF and ZIP exports and the mail draft. The file exports ask
// where to save with the save dialog.
Rectangle {
    id: button
    objectName: "exportMenuButton"
    required property var detail
    property string pendingFormat: ""
    width: 36; height: 36; radius: 18
    color: Theme.ultraThinMaterial
    Symbol { anchors.centerIn: parent; name: "square.and.arrow.up"; size: 14; color: Theme.accent }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: menu.popup(button, 0, button.height) }

    function askWhereToSave(format) {
        pendingFormat = format
        saveDialog.selectedFile = saveDialog.currentFolder + "/" + detail.suggestedFileName(format)
        saveDialog.open()
    }

    Menu {
        id: menu
        objectName: "exportMenu"
        MenuItem { objectName: "export-markdown"; text: "Export · Markdown"; onTriggered: button.askWhereToSave("markdown") }
        MenuItem { objectName: "export-txt"; text: "Export · Text"; onTriggered: button.askWhereToSave("txt") }
        MenuItem { objectName: "export-pdf"; text: "Export · PDF"; onTriggered: button.askWhereToSave("pdf") }
        MenuItem { objectName: "export-zip"; text: "Export · ZIP (alles inkl. Audio)"; onTriggered: button.detail.exportZip() }
        MenuSeparator {}
        MenuItem { objectName: "mailDraft"; text: "E-Mail-Draft an Teilnehmer"; onTriggered: button.detail.openMailDraft() }
    }
    FileDialog {
        id: saveDialog
        objectName: "saveDialog"
        fileMode: FileDialog.SaveFile
        parentWindow: button.Window.window
        onAccepted: button.detail.exportTo(button.pendingFormat, selectedFile)
    }
}
