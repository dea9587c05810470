import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The reminder before a recording starts: secret recording is an offence, tell everyone. Return
// confirms and records, Escape cancels; the checkbox switches the reminder off for good. The keyboard
// stays in it while it shows: "Habe Bescheid gegeben — weiter" has the focus when it comes, Tab goes
// round the checkbox and the two buttons, Space presses the one with the focus, Return too (on the
// checkbox it confirms). Each answer names how it was given (`how`: empty for its button, " key
// Return" for a key), for the press's log.
FocusScope {
    id: reminder
    objectName: "disclosureReminder"
    required property var services
    signal proceed(string how)
    signal cancel(string how)

    width: 540
    implicitHeight: column.implicitHeight + 2 * Theme.spacingXLarge
    focus: true
    Keys.onReturnPressed: answer(" key Return")
    Keys.onEnterPressed: answer(" key Enter")
    Keys.onEscapePressed: reminder.cancel(" key Escape")
    Component.onCompleted: forceActiveFocus()
    function answer(how) {
        if (cancelButton.activeFocus)
            reminder.cancel(how)
        else
            reminder.proceed(how)
    }
    KeyboardFence {}

    Rectangle {
        objectName: "disclosureBox"
        anchors.fill: parent
        radius: Theme.radiusMedium
        // Opaque: the screen behind the dimming (home's heading, its buttons) must not show through.
        color: Qt.rgba(Theme.regularMaterial.r, Theme.regularMaterial.g, Theme.regularMaterial.b, 1)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.1)
    }
    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 2 * Theme.spacingXLarge
        spacing: Theme.spacingLarge
        Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "exclamationmark.shield.fill"; size: 36; color: Theme.systemOrange; gradient: true }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Aufnahme gleich startet"
            font.pixelSize: 18
            font.bold: true
            color: Theme.primaryText
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(460, parent.width)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.15
            text: "In Deutschland, Österreich und der Schweiz ist heimliches Aufzeichnen vertraulicher Gespräche strafbar (z.B. §201 StGB). Bitte informiere alle Teilnehmer kurz, dass aufgezeichnet wird."
            font.pixelSize: 13
            color: Theme.secondaryText
        }
        CheckBox {
            id: checkbox
            objectName: "disableReminder"
            anchors.horizontalCenter: parent.horizontalCenter
            focusPolicy: Qt.StrongFocus
            text: "Diesen Hinweis nicht mehr zeigen"
            font.pixelSize: 11
            checked: reminder.services.flag("disableDisclosureReminder", false)
            onToggled: reminder.services.setFlag("disableDisclosureReminder", checked)
            // The style's box takes the palette's base, the box's own colour: drawn here so it shows.
            indicator: Rectangle {
                x: checkbox.leftPadding
                y: checkbox.topPadding + (checkbox.availableHeight - height) / 2
                implicitWidth: 16
                implicitHeight: 16
                radius: 4
                color: checkbox.checked ? Theme.accent : "transparent"
                border.width: 1.5
                border.color: checkbox.checked ? Theme.accent : Theme.secondaryText
                Symbol {
                    anchors.centerIn: parent
                    visible: checkbox.checked
                    name: "checkmark"
                    size: 9
                    // Dark on the light accent, as on the confirming button.
                    color: "#0b1a1b"
                }
            }
            contentItem: Text {
                leftPadding: checkbox.indicator.width + checkbox.spacing
                text: checkbox.text
                font: checkbox.font
                color: Theme.secondaryText
                verticalAlignment: Text.AlignVCenter
            }
            FocusRing { objectName: "disableReminderFocus"; targetRadius: 4 }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Theme.spacingMedium
            QuestionButton {
                id: cancelButton
                objectName: "disclosureCancel"
                text: "Abbrechen"
                onClicked: reminder.cancel("")
            }
            QuestionButton {
                objectName: "disclosureContinue"
                focus: true
                text: "Habe Bescheid gegeben — weiter"
                palette.button: Theme.accent
                // Dark on the light accent: white on it could hardly be read.
                palette.buttonText: "#0b1a1b"
                onClicked: reminder.proceed("")
            }
        }
    }
}
