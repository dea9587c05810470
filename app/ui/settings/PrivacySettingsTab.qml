import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The privacy section: how long meetings are kept, deleting older ones now, and where the data lies.
Flickable {
    id: tab
    property var services

    contentHeight: form.implicitHeight + 2 * Theme.spacingLarge
    clip: true

    SettingsStore { id: settings; services: tab.services }
    PrivacySettingsModel { id: privacy; objectName: "privacySettingsModel"; services: tab.services }

    Column {
        id: form
        x: Theme.spacingLarge
        y: Theme.spacingMedium
        width: tab.width - 2 * Theme.spacingLarge
        spacing: Theme.spacingMedium

        SettingsFormSection {
            width: form.width
            title: "Auto-Delete"
            Item {
                width: parent.width
                height: picker.implicitHeight
                Text {
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Meetings älter als …"
                    font.pixelSize: 13
                    color: Theme.primaryText
                }
                ComboBox {
                    id: picker
                    objectName: "autoDeletePicker"
                    anchors.right: parent.right
                    width: 180
                    model: privacy.choices
                    textRole: "label"
                    valueRole: "days"
                    // A stored value the menu does not offer shows no choice.
                    currentIndex: privacy.choiceIndex(settings.autoDeleteDays)
                    displayText: currentIndex < 0 ? "" : currentText
                    font.pixelSize: 12
                    onActivated: (index) => {
                        settings.autoDeleteDays = privacy.choices[index].days
                        // The menu follows the setting again, also when it is changed elsewhere.
                        currentIndex = Qt.binding(() => privacy.choiceIndex(settings.autoDeleteDays))
                    }
                }
            }
            Button {
                objectName: "cleanUpNow"
                text: "Jetzt aufräumen"
                font.pixelSize: 12
                enabled: settings.autoDeleteDays !== 0
                onClicked: privacy.cleanUpNow(settings.autoDeleteDays)
            }
        }
        SettingsFormSection {
            width: form.width
            title: "Speicherort"
            TextEdit {
                objectName: "dataFolder"
                width: parent.width
                text: privacy.dataFolder
                readOnly: true
                selectByMouse: true
                font.family: "monospace"
                font.pixelSize: 11
                color: Theme.secondaryText
                selectionColor: Theme.alpha(Theme.accent, 0.4)
            }
        }
    }
}
