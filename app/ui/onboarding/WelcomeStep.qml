import QtQuick
import Parlora.Ui

// The first page: the emblem, the greeting, three features and "Loslegen".
Item {
    id: step
    signal advance()

    Column {
        anchors.centerIn: parent
        width: parent.width - 2 * Theme.spacingXLarge
        spacing: Theme.spacingXLarge
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 160; height: 160
            Rectangle { anchors.centerIn: parent; width: 160; height: 160; radius: 80; color: Theme.alpha(Theme.accent, 0.15) }
            Rectangle { anchors.centerIn: parent; width: 110; height: 110; radius: 55; color: Theme.alpha(Theme.accent, 0.25) }
            Rectangle {
                anchors.centerIn: parent
                width: 76; height: 76; radius: 38
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.lighter(Theme.accent, 1.12) }
                    GradientStop { position: 1; color: Qt.darker(Theme.accent, 1.12) }
                }
            }
            Symbol { anchors.centerIn: parent; name: "waveform"; size: 32; color: "white" }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Theme.spacingSmall
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Willkommen bei Parlora"; font.pixelSize: 32; font.bold: true; color: Theme.primaryText }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Smart. Schlank. Privat."; font.pixelSize: 16; font.weight: Font.Medium; color: Theme.accent }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(480, parent.width)
            spacing: Theme.spacingMedium
            FeatureRow {
                width: parent.width
                icon: "lock.shield.fill"; tint: Theme.systemGreen; title: "100% lokal"
                subtitle: "Aufnahmen, Transkripte und KI laufen auf deinem Computer. Keine Cloud, kein Account."
            }
            FeatureRow {
                width: parent.width
                icon: "person.2.wave.2.fill"; tint: Theme.accent; title: "Sprecher-Erkennung"
                subtitle: "Parlora trennt automatisch wer wann gesprochen hat."
            }
            FeatureRow {
                width: parent.width
                icon: "sparkles"; tint: Theme.systemOrange; title: "On-Demand-KI"
                subtitle: "Das Sprachmodell startet nur wenn du eine Zusammenfassung brauchst und entlädt sich danach."
            }
        }
        PrimaryCapsuleButton {
            objectName: "welcomeStart"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Loslegen"
            buttonWidth: 160
            onClicked: step.advance()
        }
    }
}
