import QtQuick
import QtQuick.Controls
import QtQml.Models
import Parlora.Ui

// The prompt-template menu and, in the summary's heading, "Neu erstellen".
Row {
    id: picker
    required property var detail
    property bool showRegenerate: false
    spacing: 6
    Rectangle {
        id: menuButton
        objectName: "templatePicker"
        width: label.implicitWidth + 20
        height: label.implicitHeight + 10
        radius: height / 2
        color: Theme.alpha(Theme.accent, 0.15)
        Row {
            id: label
            anchors.centerIn: parent
            spacing: 4
            Symbol { name: "doc.on.doc.fill"; size: 10; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
            Text { objectName: "activeTemplate"; text: picker.detail.activeTemplateName; color: Theme.accent; font.pixelSize: 11; font.weight: Font.DemiBold }
            Symbol { name: "chevron.down"; size: 8; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
        }
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: templateMenu.popup(menuButton, 0, menuButton.height) }
        Menu {
            id: templateMenu
            objectName: "templateMenu"
            Instantiator {
                model: picker.detail.templates
                delegate: MenuItem {
                    required property var modelData
                    text: modelData.name
                    checkable: false
                    contentItem: Row {
                        spacing: 8
                        Text { text: modelData.name; color: Theme.primaryText; font.pixelSize: 13; width: 200 }
                        Symbol { visible: modelData.active; name: "checkmark"; size: 12; color: Theme.primaryText; anchors.verticalCenter: parent.verticalCenter }
                    }
                    onTriggered: picker.detail.selectTemplate(modelData.id)
                }
                onObjectAdded: (index, object) => templateMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => templateMenu.removeItem(object)
            }
        }
    }
    PillLabel {
        objectName: "regenerate"
        visible: picker.showRegenerate
        text: "Neu erstellen"
        tooltip: "Zusammenfassung mit der gewählten Vorlage neu erzeugen"
        onClicked: picker.detail.summarize()
    }
}
