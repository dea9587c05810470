import QtQuick
import Parlora.Ui

// The first page: the emblem, the greeting, three features and "Loslegen". On a page shorter than
// they take (a small screen) the gaps and the emblem give way first, and what even that leaves out
// scrolls, "Loslegen" with it. "Loslegen" has the keys: Return presses it.
FocusScope {
    id: step
    signal advance()

    // What the page takes with its full gaps and emblem, and the room it has inside a margin.
    readonly property real fullHeight: 160 + greeting.height + features.height + start.height + 3 * Theme.spacingXLarge
    readonly property real room: height - 2 * Theme.spacingMedium
    readonly property bool cramped: fullHeight > room
    readonly property real emblemSize: cramped ? Math.max(88, 160 - (fullHeight - 3 * (Theme.spacingXLarge - Theme.spacingLarge) - room)) : 160

    Flickable {
        id: page
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.height + 2 * Theme.spacingMedium)
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        clip: true

        Column {
            id: column
            x: Theme.spacingXLarge
            y: Math.max(Theme.spacingMedium, (page.height - height) / 2)
            width: page.width - 2 * Theme.spacingXLarge
            spacing: step.cramped ? Theme.spacingLarge : Theme.spacingXLarge
            Item {
                anchors.horizontalCenter: parent.horizontalCenter
                width: step.emblemSize; height: step.emblemSize
                readonly property real unit: step.emblemSize / 160
                Rectangle { anchors.centerIn: parent; width: parent.width; height: width; radius: width / 2; color: Theme.alpha(Theme.accent, 0.15) }
                Rectangle { anchors.centerIn: parent; width: 110 * parent.unit; height: width; radius: width / 2; color: Theme.alpha(Theme.accent, 0.25) }
                Rectangle {
                    anchors.centerIn: parent
                    width: 76 * parent.unit; height: width; radius: width / 2
                    gradient: Gradient {
                        GradientStop { position: 0; color: Qt.lighter(Theme.accent, 1.12) }
                        GradientStop { position: 1; color: Qt.darker(Theme.accent, 1.12) }
                    }
                }
                Symbol { anchors.centerIn: parent; name: "waveform"; size: Math.round(32 * parent.unit); color: "white" }
            }
            Column {
                id: greeting
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: Theme.spacingSmall
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Willkommen bei Parlora"; font.pixelSize: 32; font.bold: true; color: Theme.primaryText }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Smart. Schlank. Privat."; font.pixelSize: 16; font.weight: Font.Medium; color: Theme.accent }
            }
            Column {
                id: features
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
                id: start
                objectName: "welcomeStart"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Loslegen"
                buttonWidth: 160
                focus: true
                onClicked: step.advance()
                // On a page that scrolls, the button with the keys is turned into sight.
                onActiveFocusChanged: {
                    if (!activeFocus || !page.interactive)
                        return
                    const bottom = column.y + y + height + Theme.spacingMedium
                    page.contentY = Math.min(page.contentHeight - page.height, Math.max(page.contentY, bottom - page.height))
                }
            }
        }
    }
}
