import QtQuick
import QtQuick.Controls
import QtQml.Models
import Parlora.Ui

// One chip per speaker with its rename and merge menu; with two speakers or more, the expected
// number of persons and a new analysis.
Row {
    id: panel
    required property var detail
    spacing: 8

    Repeater {
        model: panel.detail.speakers
        Rectangle {
            id: chip
            required property var modelData
            objectName: "speakerChip-" + modelData.label
            width: chipRow.implicitWidth + 20
            height: chipRow.implicitHeight + 10
            radius: height / 2
            color: Theme.alpha(modelData.color, 0.12)
            border.width: 1
            border.color: Theme.alpha(modelData.color, 0.25)
            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 6
                Rectangle { width: 8; height: 8; radius: 4; color: chip.modelData.color; anchors.verticalCenter: parent.verticalCenter }
                Text { text: chip.modelData.displayName; color: Theme.primaryText; font.pixelSize: 12; font.weight: Font.Medium }
                Symbol { name: "chevron.down"; size: 9; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
            }
            // The menu with its merge submenu is made on the first click, not with the chip: a chip
            // built between frames and dropped unfinished (the speakers changed meanwhile) would take
            // a half-made submenu down with it, which Qt's menus do not survive.
            property Menu speakerMenu: null
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    if (!chip.speakerMenu)
                        chip.speakerMenu = speakerMenuComponent.createObject(chip)
                    chip.speakerMenu.popup(chip, 0, chip.height)
                }
            }
            Component {
                id: speakerMenuComponent
                Menu {
                    id: speakerMenu
                    objectName: "speakerMenu-" + chip.modelData.label
                    MenuItem {
                        objectName: "renameSpeaker"
                        text: "Umbenennen"
                        onTriggered: panel.detail.beginSpeakerRename(chip.modelData.label)
                    }
                    Menu {
                        id: mergeMenu
                        title: "Zusammenführen mit…"
                        enabled: panel.detail.speakers.length > 1
                        Instantiator {
                            model: panel.detail.otherSpeakers(chip.modelData.label)
                            delegate: MenuItem {
                                required property var modelData
                                text: modelData.displayName
                                onTriggered: panel.detail.mergeSpeaker(chip.modelData.label, modelData.label)
                            }
                            onObjectAdded: (index, object) => mergeMenu.insertItem(index, object)
                            onObjectRemoved: (index, object) => mergeMenu.removeItem(object)
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        id: countButton
        objectName: "expectedCount"
        visible: panel.detail.speakers.length >= 2
        width: countRow.implicitWidth + 20
        height: countRow.implicitHeight + 10
        radius: height / 2
        color: Qt.rgba(1, 1, 1, 0.06)
        Row {
            id: countRow
            anchors.centerIn: parent
            spacing: 4
            Symbol { name: "person.crop.rectangle.stack"; size: 11; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
            Text { objectName: "expectedCountText"; text: panel.detail.expectedCountText; color: Theme.secondaryText; font.pixelSize: 11; font.weight: Font.DemiBold }
            Symbol { name: "chevron.down"; size: 8; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
        }
        MouseArea {
            id: countArea
            anchors.fill: parent
            hoverEnabled: true
            onClicked: countMenu.popup(countButton, 0, countButton.height)
        }
        ToolTip.visible: countArea.containsMouse
        ToolTip.delay: 600
        ToolTip.text: "Erwartete Anzahl Personen — beschränkt Cluster auf Top-N"
        Menu {
            id: countMenu
            MenuItem { text: "Auto erkennen"; onTriggered: panel.detail.setExpectedCount(0) }
            Instantiator {
                model: panel.detail.expectedCountChoices
                delegate: MenuItem {
                    required property var modelData
                    text: modelData.text
                    onTriggered: panel.detail.setExpectedCount(modelData.count)
                }
                onObjectAdded: (index, object) => countMenu.insertItem(index + 1, object)
                onObjectRemoved: (index, object) => countMenu.removeItem(object)
            }
        }
    }

    PillLabel {
        objectName: "reanalyse"
        visible: panel.detail.speakers.length >= 2
        text: "Erneut analysieren"
        tooltip: "Sprecher-Cluster mit voller Diarization neu berechnen"
        running: panel.detail.speakersBeingAnalysed
        onClicked: panel.detail.reanalyse()
    }
}
