import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The question before the program ends while the disk still refuses changes: ending now loses them.
// Every refused change is tried again every few seconds; the text follows what is still refused.
// "Warten" ends the program once the disk has taken them all ("Nicht beenden" calls that off, as
// Escape does at any time); "Trotzdem beenden" ends it now.
FocusScope {
    id: question
    objectName: "quitQuestion"
    // What the question says; empty hides it.
    property string text: ""
    // "Warten" was chosen: the program ends by itself.
    property bool waiting: false
    signal waitChosen()
    signal quitChosen()
    signal cancelChosen()

    anchors.fill: parent
    visible: text !== ""
    focus: visible
    z: 11
    onVisibleChanged: if (visible) forceActiveFocus()
    Keys.onEscapePressed: question.cancelChosen()

    Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.45) }
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; onWheel: (wheel) => wheel.accepted = true }
    Rectangle {
        objectName: "quitQuestionBox"
        anchors.centerIn: parent
        width: 460
        height: quitColumn.implicitHeight + 2 * Theme.spacingXLarge
        radius: Theme.radiusMedium
        color: Qt.rgba(Theme.regularMaterial.r, Theme.regularMaterial.g, Theme.regularMaterial.b, 1)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.1)
        Column {
            id: quitColumn
            anchors.centerIn: parent
            width: parent.width - 2 * Theme.spacingXLarge
            spacing: Theme.spacingLarge
            Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "exclamationmark.triangle.fill"; size: 32; color: Theme.systemOrange }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Noch nicht gespeichert"
                font.pixelSize: 18
                font.bold: true
                color: Theme.primaryText
            }
            Text {
                objectName: "quitQuestionText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                lineHeight: 1.15
                text: question.text
                font.pixelSize: 13
                color: Theme.secondaryText
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: Theme.spacingMedium
                Button {
                    objectName: "quitQuestionWait"
                    visible: !question.waiting
                    focusPolicy: Qt.NoFocus
                    text: "Warten"
                    leftPadding: 12
                    rightPadding: 12
                    palette.button: Theme.accent
                    palette.buttonText: "#0b1a1b"
                    onClicked: question.waitChosen()
                }
                Button {
                    objectName: "quitQuestionCancel"
                    visible: question.waiting
                    focusPolicy: Qt.NoFocus
                    text: "Nicht beenden"
                    leftPadding: 12
                    rightPadding: 12
                    onClicked: question.cancelChosen()
                }
                Button {
                    objectName: "quitQuestionQuit"
                    focusPolicy: Qt.NoFocus
                    text: "Trotzdem beenden"
                    onClicked: question.quitChosen()
                }
            }
        }
    }
}
