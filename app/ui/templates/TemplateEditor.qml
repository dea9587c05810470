import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The sheet that edits one template: its own copy of name, description and prompt, handed to the
// owner by "Speichern"; "Zurücksetzen" or "Löschen" ask the owner to remove; cancelling drops the copy.
// The keyboard stays in it while it shows.
Rectangle {
    id: editor
    property var template: ({})
    property bool isBuiltIn: false
    property bool showResetButton: false
    // A template not stored yet: titled as new, with nothing to delete or reset.
    property bool isNew: false
    signal save(var edited)
    signal remove()
    signal dismiss()

    // Nothing is trimmed: a name of spaces counts; the description may stay empty.
    readonly property bool canSave: nameField.text !== "" && promptField.text !== ""

    width: 580
    height: 480
    radius: Theme.radiusMedium
    color: Theme.windowBackground
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.10)
    KeyboardFence {}

    function edited() {
        return { id: editor.template.id, name: nameField.text, userPromptHint: hintField.text, systemPrompt: promptField.text }
    }

    Column {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.spacingLarge
        spacing: Theme.spacingMedium

        Item {
            width: column.width
            height: Math.max(titles.implicitHeight, closeSymbol.height)
            Column {
                id: titles
                anchors.left: parent.left
                anchors.right: closeSymbol.left
                spacing: 2
                Text {
                    objectName: "templateEditorTitle"
                    text: editor.isNew ? "Neue Vorlage" : editor.isBuiltIn ? "Eingebaute Vorlage bearbeiten" : "Vorlage bearbeiten"
                    font.pixelSize: 18
                    font.bold: true
                    color: Theme.primaryText
                }
                Text {
                    visible: editor.isBuiltIn
                    text: "Deine Änderungen überschreiben das Original. „Zurücksetzen“ stellt es wieder her."
                    font.pixelSize: 11
                    color: Theme.secondaryText
                }
            }
            Symbol {
                id: closeSymbol
                objectName: "editorClose"
                anchors.right: parent.right
                name: "xmark.circle.fill"
                size: 16
                color: Theme.secondaryText
                MouseArea { anchors.fill: parent; onClicked: editor.dismiss() }
            }
        }
        Column {
            width: column.width
            spacing: 6
            Text { text: "Name"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
            TextField {
                id: nameField
                objectName: "templateName"
                width: parent.width
                text: editor.template.name || ""
                placeholderText: "z.B. Sprint Review"
                font.pixelSize: 13
            }
        }
        Column {
            width: column.width
            spacing: 6
            Text { text: "Kurz-Beschreibung"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
            TextField {
                id: hintField
                objectName: "templateHint"
                width: parent.width
                text: editor.template.userPromptHint || ""
                placeholderText: "z.B. Pro Person: Done · Today · Blockers."
                font.pixelSize: 13
            }
        }
        Column {
            width: column.width
            spacing: 6
            Text { text: "System-Prompt"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
            Rectangle {
                width: parent.width
                height: 160
                radius: 6
                color: Qt.rgba(1, 1, 1, 0.04)
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.10)
                ScrollView {
                    anchors.fill: parent
                    anchors.margins: 8
                    TextArea {
                        id: promptField
                        objectName: "templatePrompt"
                        text: editor.template.systemPrompt || ""
                        wrapMode: TextEdit.Wrap
                        font.family: "monospace"
                        font.pixelSize: 12
                        color: Theme.primaryText
                        background: null
                        padding: 0
                    }
                }
            }
        }
        Item {
            width: column.width
            height: saveButton.implicitHeight
            Button {
                objectName: "templateRemove"
                anchors.left: parent.left
                visible: !editor.isNew && (!editor.isBuiltIn || editor.showResetButton)
                text: editor.isBuiltIn ? "Zurücksetzen" : "Löschen"
                palette.buttonText: editor.isBuiltIn ? "#1c1c1e" : Theme.systemRed
                ToolTip.visible: editor.isBuiltIn && hovered
                ToolTip.text: "Auf Werkseinstellung zurückstellen"
                onClicked: editor.remove()
            }
            Row {
                anchors.right: parent.right
                spacing: Theme.spacingSmall
                Button {
                    objectName: "templateCancel"
                    text: "Abbrechen"
                    onClicked: editor.dismiss()
                }
                Button {
                    id: saveButton
                    objectName: "templateSave"
                    text: "Speichern"
                    highlighted: true
                    enabled: editor.canSave
                    onClicked: editor.save(editor.edited())
                }
            }
        }
    }
}
