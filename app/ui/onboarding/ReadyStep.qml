import QtQuick
import Parlora.Ui

// The closing page; its button, which has the keys, ends the onboarding.
FocusScope {
    id: step
    signal finish()
    Column {
        anchors.centerIn: parent
        spacing: Theme.spacingLarge
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 160; height: 160
            Rectangle { anchors.centerIn: parent; width: 160; height: 160; radius: 80; color: Theme.alpha(Theme.systemGreen, 0.15) }
            Rectangle { anchors.centerIn: parent; width: 110; height: 110; radius: 55; color: Theme.alpha(Theme.systemGreen, 0.25) }
            Rectangle {
                anchors.centerIn: parent
                width: 76; height: 76; radius: 38
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.lighter(Theme.systemGreen, 1.12) }
                    GradientStop { position: 1; color: Qt.darker(Theme.systemGreen, 1.12) }
                }
                Symbol { anchors.centerIn: parent; name: "checkmark"; size: 48; color: "white" }
            }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Theme.spacingSmall
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Bereit zum Aufnehmen"; font.pixelSize: 28; font.bold: true; color: Theme.primaryText }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Klick auf „Aufnahme starten“ und sprich los."; font.pixelSize: 14; color: Theme.secondaryText }
        }
        PrimaryCapsuleButton {
            objectName: "readyOpen"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Parlora öffnen"
            buttonWidth: 200
            focus: true
            onClicked: step.finish()
        }
    }
}
