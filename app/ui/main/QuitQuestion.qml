import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The question before the program ends while the disk still refuses changes: ending now loses them.
// Every refused change is tried again every few seconds; the text follows what is still refused.
// "Warten" ends the program once the disk has taken them all ("Nicht beenden" calls that off, as
// Escape does at any time); "Trotzdem beenden" ends it now.
// From the keyboard: the first button ("Warten", or "Nicht beenden" while waiting) is the default and
// has the focus when the question comes; Tab and Shift+Tab go between the two buttons and never to
// the window beneath; Space presses the one with the focus, Return too (the default where none has it).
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

    // The button Return presses when no button has the focus.
    readonly property Item defaultButton: waiting ? cancelButton : waitButton

    anchors.fill: parent
    visible: text !== ""
    focus: visible
    z: 11
    onVisibleChanged: if (visible) focusDefault()
    // "Warten" goes while the program waits: its focus goes to "Nicht beenden" in its place (a hidden
    // button would keep it).
    onWaitingChanged: if (visible) focusDefault()
    // Read from `waiting` itself: the handlers may run before the bindings that follow it.
    function focusDefault() { (waiting ? cancelButton : waitButton).forceActiveFocus() }
    // Over a sheet of the window, the keyboard is the question's until it goes.
    KeyboardFence { ownTabOrder: true }
    Keys.onEscapePressed: question.cancelChosen()
    Keys.onReturnPressed: question.pressFocused()
    Keys.onEnterPressed: question.pressFocused()
    function pressFocused() {
        const focused = [waitButton, cancelButton, quitButton].find(b => b.visible && b.activeFocus)
        const button = focused ? focused : defaultButton
        button.clicked()
    }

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
                QuestionButton {
                    id: waitButton
                    objectName: "quitQuestionWait"
                    visible: !question.waiting
                    text: "Warten"
                    palette.button: Theme.accent
                    palette.buttonText: "#0b1a1b"
                    KeyNavigation.tab: quitButton
                    KeyNavigation.backtab: quitButton
                    onClicked: question.waitChosen()
                }
                QuestionButton {
                    id: cancelButton
                    objectName: "quitQuestionCancel"
                    visible: question.waiting
                    text: "Nicht beenden"
                    KeyNavigation.tab: quitButton
                    KeyNavigation.backtab: quitButton
                    onClicked: question.cancelChosen()
                }
                QuestionButton {
                    id: quitButton
                    objectName: "quitQuestionQuit"
                    text: "Trotzdem beenden"
                    KeyNavigation.tab: question.defaultButton
                    KeyNavigation.backtab: question.defaultButton
                    onClicked: question.quitChosen()
                }
            }
        }
    }
}
