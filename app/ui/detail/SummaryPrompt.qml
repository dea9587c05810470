import QtQuick
import Parlora.Ui

// The template picker and the call to action "Zusammenfassung erstellen".
Column {
    id: prompt
    required property var detail
    spacing: Theme.spacingSmall
    TemplatePicker { detail: prompt.detail; showRegenerate: false }
    Rectangle {
        objectName: "generateSummary"
        width: prompt.width
        height: row.implicitHeight + 2 * Theme.spacingMedium
        radius: Theme.radiusLarge
        color: Theme.ultraThinMaterial
        border.width: 1
        border.color: Theme.alpha(Theme.accent, 0.3)
        Row {
            id: row
            x: Theme.spacingMedium
            width: parent.width - 2 * Theme.spacingMedium
            anchors.verticalCenter: parent.verticalCenter
            spacing: Theme.spacingMedium
            Rectangle {
                width: 44; height: 44; radius: 22; color: Theme.accent
                Symbol { anchors.centerIn: parent; name: "sparkles"; size: 18; color: "white" }
            }
            Column {
                width: row.width - 44 - 26 - 2 * row.spacing
                spacing: 2
                anchors.verticalCenter: parent.verticalCenter
                Text { text: "Zusammenfassung erstellen"; color: Theme.primaryText; font.pixelSize: 15; font.weight: Font.DemiBold }
                Text { width: parent.width; text: "LLM lädt für ~2s, generiert TL;DR + Action Items, entlädt sich danach"; wrapMode: Text.Wrap; color: Theme.secondaryText; font.pixelSize: 12 }
            }
            Symbol {
                name: "arrow.right.circle.fill"; size: 22; color: Theme.accent; gradient: true
                anchors.verticalCenter: parent.verticalCenter
                scale: area.containsMouse ? 1.1 : 1.0
                Behavior on scale { SpringAnimation { spring: 6; damping: 1.0 } }
            }
        }
        MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: prompt.detail.summarize() }
    }
}
