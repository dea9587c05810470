import QtQuick
import Parlora.Ui

// Asks whether the meeting of a just-opened meeting application is to be recorded. Neither answer is
// the default: the keyboard stays in the prompt while it shows, Tab goes round its two buttons, Space
// and Return press the one with the focus.
FocusScope {
    id: prompt
    objectName: "detectedMeetingPrompt"
    required property string appName
    signal record()
    signal ignore()

    width: 380
    implicitHeight: column.implicitHeight + 2 * Theme.spacingXLarge
    KeyboardFence {}

    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusMedium
        color: Theme.regularMaterial
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.1)
    }
    Column {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.spacingXLarge
        spacing: Theme.spacingLarge
        Row {
            spacing: 10
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "video.circle.fill"
                size: 28
                color: Theme.accent
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                width: column.width - 44
                Text {
                    text: "Meeting erkannt"
                    font.pixelSize: 16
                    font.bold: true
                    color: Theme.primaryText
                }
                Text {
                    width: parent.width
                    text: prompt.appName + " wurde gerade geöffnet."
                    font.pixelSize: 12
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                }
            }
        }
        Text {
            width: parent.width
            text: "Soll ich diese Sitzung jetzt aufzeichnen und transkribieren?"
            font.pixelSize: 12
            color: Theme.secondaryText
            wrapMode: Text.WordWrap
        }
        Row {
            id: buttons
            width: parent.width
            spacing: 10
            Rectangle {
                objectName: "ignoreButton"
                width: (buttons.width - buttons.spacing) / 2
                height: 12 + 2 * 9 + 2
                radius: 10
                color: Qt.rgba(1, 1, 1, 0.06)
                activeFocusOnTab: true
                Keys.forwardTo: ignoreKeys
                ButtonKeys { id: ignoreKeys; onPressed: prompt.ignore() }
                FocusRing { objectName: "ignoreButtonFocus"; targetRadius: 10 }
                Text {
                    anchors.centerIn: parent
                    text: "Ignorieren"
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                }
                MouseArea { anchors.fill: parent; onClicked: prompt.ignore() }
            }
            Rectangle {
                objectName: "recordButton"
                width: (buttons.width - buttons.spacing) / 2
                height: 12 + 2 * 9 + 2
                radius: 10
                color: Theme.accent
                activeFocusOnTab: true
                Keys.forwardTo: recordKeys
                ButtonKeys { id: recordKeys; onPressed: prompt.record() }
                FocusRing { objectName: "recordButtonFocus"; targetRadius: 10 }
                Row {
                    anchors.centerIn: parent
                    spacing: 6
                    Symbol { anchors.verticalCenter: parent.verticalCenter; name: "record.circle.fill"; size: 12; color: "white" }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Aufzeichnen"
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: "white"
                    }
                }
                MouseArea { anchors.fill: parent; onClicked: prompt.record() }
            }
        }
    }
}
