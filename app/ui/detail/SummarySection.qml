import QtQuick
import Parlora.Ui

// The summary, key points, action items, decisions and speaking shares of a meeting.
Column {
    id: section
    required property var detail
    readonly property var summary: detail.summary
    spacing: Theme.spacingMedium

    Item {
        width: section.width
        height: picker.height
        SectionHeading { symbol: "sparkles"; tint: Theme.accent; title: "Zusammenfassung"; anchors.verticalCenter: parent.verticalCenter }
        TemplatePicker { id: picker; detail: section.detail; showRegenerate: true; anchors.right: parent.right }
    }
    GlassCard {
        width: section.width
        Column {
            width: section.width - 2 * Theme.spacingMedium
            spacing: Theme.spacingMedium
            Text { objectName: "tldr"; width: parent.width; text: section.summary.tldr || ""; wrapMode: Text.Wrap; color: Theme.primaryText; font.pixelSize: 16; lineHeight: 1.2 }
            Rectangle { visible: (section.summary.keyPoints || []).length > 0; width: parent.width; height: 1; color: Theme.divider; opacity: 0.4 }
            Column {
                visible: (section.summary.keyPoints || []).length > 0
                width: parent.width
                spacing: 8
                SectionLabel { text: "Kernpunkte" }
                Repeater {
                    model: section.summary.keyPoints || []
                    Row {
                        required property string modelData
                        spacing: Theme.spacingSmall
                        Rectangle { y: 7; width: 6; height: 6; radius: 3; color: Theme.accent }
                        Text { width: section.width - 60; text: modelData; wrapMode: Text.Wrap; color: Theme.primaryText; font.pixelSize: 14 }
                    }
                }
            }
        }
    }
    Column {
        visible: (section.summary.actionItems || []).length > 0
        width: section.width
        spacing: Theme.spacingSmall
        SectionHeading { symbol: "checklist"; tint: Theme.systemOrange; title: section.summary.actionHeading || "" }
        GlassCard {
            width: section.width
            Column {
                width: section.width - 2 * Theme.spacingMedium
                spacing: 12
                Repeater {
                    model: section.summary.actionItems || []
                    Row {
                        required property var modelData
                        spacing: Theme.spacingSmall
                        Symbol { name: modelData.isCompleted ? "checkmark.circle.fill" : "circle"; size: 16; color: modelData.isCompleted ? Theme.systemGreen : Theme.secondaryText }
                        Column {
                            spacing: 2
                            Text { text: modelData.description; font.strikeout: modelData.isCompleted; color: Theme.primaryText; font.pixelSize: 14 }
                            Text { visible: modelData.assignee !== undefined; text: modelData.assignee || ""; color: Theme.accent; font.pixelSize: 11; font.weight: Font.Medium }
                        }
                    }
                }
            }
        }
    }
    Column {
        visible: (section.summary.decisions || []).length > 0
        width: section.width
        spacing: Theme.spacingSmall
        SectionHeading { symbol: "flag.checkered"; tint: Theme.systemGreen; title: "Entscheidungen" }
        GlassCard {
            width: section.width
            Column {
                width: section.width - 2 * Theme.spacingMedium
                spacing: 8
                Repeater {
                    model: section.summary.decisions || []
                    Row {
                        required property string modelData
                        spacing: Theme.spacingSmall
                        Symbol { y: 4; name: "checkmark.seal.fill"; size: 12; color: Theme.systemGreen }
                        Text { width: section.width - 60; text: modelData; wrapMode: Text.Wrap; color: Theme.primaryText; font.pixelSize: 14 }
                    }
                }
            }
        }
    }
    SpeakingShares {
        visible: section.detail.hasSegments
        width: section.width
        shares: section.detail.shares
    }
}
