import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The templates section: built-in and own summary templates as cards, the active one marked, and
// the editor sheets for changing, resetting, deleting and adding templates.
Item {
    id: root
    property var services
    // The open sheet: "" none, "builtIn" or "custom" (an existing template), "new".
    property string sheet: ""
    // The window's banner goes under the sheet's dimmed layer while it is open.
    readonly property bool sheetOpen: sheet !== ""
    property var editing: ({})
    // The height a banner over the window's foot takes: the page ends as much lower.
    property real bannerRoom: 0

    TemplatesModel { id: store; services: root.services }

    FootRoom { id: footRoom; page: scroll; wanted: root.bannerRoom }
    Flickable {
        id: scroll
        objectName: "templatesScroll"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * Theme.spacingXLarge
        bottomMargin: footRoom.room
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }

        Column {
            id: column
            x: Theme.spacingXLarge
            y: Theme.spacingXLarge
            width: Math.min(root.width, 900) - 2 * Theme.spacingXLarge
            spacing: Theme.spacingLarge

            Item {
                width: column.width
                height: Math.max(header.implicitHeight, newButton.height)
                Column {
                    id: header
                    anchors.left: parent.left
                    anchors.right: newButton.left
                    anchors.rightMargin: Theme.spacingMedium
                    spacing: 4
                    Text { text: "Vorlagen"; font.pixelSize: 32; font.bold: true; color: Theme.primaryText }
                    Text {
                        width: parent.width
                        text: "Wähle wie Parlora deine Meetings zusammenfasst — oder definiere eigene Strukturen."
                        wrapMode: Text.WordWrap
                        font.pixelSize: 13
                        color: Theme.secondaryText
                    }
                }
                Rectangle {
                    id: newButton
                    objectName: "newTemplate"
                    anchors.right: parent.right
                    width: newRow.implicitWidth + 28
                    height: newRow.implicitHeight + 16
                    radius: height / 2
                    gradient: Gradient {
                        GradientStop { position: 0; color: Qt.lighter(Theme.accent, 1.15) }
                        GradientStop { position: 1; color: Theme.accent }
                    }
                    Row {
                        id: newRow
                        anchors.centerIn: parent
                        spacing: 4
                        Symbol { name: "plus"; size: 13; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: "Neu"; font.pixelSize: 13; font.weight: Font.DemiBold; color: "white" }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: { root.editing = store.newTemplate(); root.sheet = "new" }
                    }
                }
            }

            TemplateSection {
                width: column.width
                title: "Eingebaute Vorlagen"
                templates: store.builtIns
                isCustom: false
                onActivate: (id) => store.activate(id)
                onEdit: (t) => { root.editing = t; root.sheet = "builtIn" }
            }
            TemplateSection {
                width: column.width
                title: "Eigene Vorlagen"
                emptyText: "Keine eigenen Vorlagen — klick oben rechts auf „+ Neu“ um eine zu erstellen."
                templates: store.customs
                isCustom: true
                onActivate: (id) => store.activate(id)
                onEdit: (t) => { root.editing = t; root.sheet = "custom" }
            }
        }
    }

    // The sheet: the editor over a dimmed screen.
    Rectangle {
        anchors.fill: parent
        visible: root.sheet !== ""
        color: Qt.rgba(0, 0, 0, 0.45)
        MouseArea { anchors.fill: parent }
    }
    Loader {
        id: editorSheet
        anchors.centerIn: parent
        active: root.sheet !== ""
        sourceComponent: TemplateEditor {
            template: root.editing
            isBuiltIn: root.sheet === "builtIn"
            isNew: root.sheet === "new"
            showResetButton: root.sheet === "builtIn" && store.isOverridden(root.editing.id)
            onSave: (edited) => {
                if (root.sheet === "new")
                    store.addTemplate(edited)
                else
                    store.saveTemplate(root.sheet === "builtIn", edited)
                root.sheet = ""
            }
            onRemove: {
                // In the new-template sheet nothing is stored yet: deleting only closes it.
                if (root.sheet !== "new")
                    store.removeTemplate(root.sheet === "builtIn", root.editing.id)
                root.sheet = ""
            }
            onDismiss: root.sheet = ""
        }
    }
}
