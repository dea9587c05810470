import QtQuick
import QtQuick.Controls
import Parlora.Ui

// The live agent's open questions and the user's own, ticked off as answered; a field adds one.
Column {
    id: agent
    required property var detail
    property alias draft: field.text
    // The field for a question of one's own, for the page to keep in sight.
    readonly property alias input: addCard
    spacing: Theme.spacingMedium

    Item {
        width: agent.width
        height: 20
        Row {
            spacing: 8
            anchors.verticalCenter: parent.verticalCenter
            Symbol { name: "brain.head.profile"; size: 13; color: Theme.accent; gradient: true; anchors.verticalCenter: parent.verticalCenter }
            SectionLabel { text: "Offene Fragen"; anchors.verticalCenter: parent.verticalCenter }
        }
        Row {
            visible: agent.detail.agentRunning
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Rectangle { width: 6; height: 6; radius: 3; color: Theme.systemGreen; anchors.verticalCenter: parent.verticalCenter }
            Text { text: "Agent läuft · alle 3 min"; color: Theme.secondaryText; font.pixelSize: 10; font.weight: Font.DemiBold }
        }
    }
    Column {
        visible: agent.detail.questions.length === 0
        width: agent.width
        spacing: 8
        topPadding: Theme.spacingLarge
        bottomPadding: Theme.spacingLarge
        Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "questionmark.bubble"; size: 32; color: Theme.accent; gradient: true }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Noch keine offenen Fragen"; color: Theme.primaryText; font.pixelSize: 13; font.weight: Font.DemiBold }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(460, agent.width)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Während der Aufnahme analysiert der Agent das Gespräch alle 3 Minuten und erzeugt offene Fragen, die gestellt werden könnten. Du kannst auch jederzeit eigene hinzufügen."
            color: Theme.secondaryText; font.pixelSize: 12
        }
    }
    Repeater {
        model: agent.detail.questions
        Rectangle {
            required property var modelData
            objectName: "question-" + modelData.text
            width: agent.width
            height: questionRow.implicitHeight + 2 * Theme.spacingMedium
            radius: Theme.radiusMedium
            color: Theme.ultraThinMaterial
            border.width: 1
            border.color: modelData.automatic ? Theme.alpha(Theme.accent, 0.25) : Qt.rgba(1, 1, 1, 0.06)
            Row {
                id: questionRow
                x: Theme.spacingMedium; y: Theme.spacingMedium
                width: parent.width - 2 * Theme.spacingMedium
                spacing: Theme.spacingSmall
                Symbol {
                    objectName: "toggleAnswered"
                    name: modelData.answered ? "checkmark.circle.fill" : "circle"
                    size: 16
                    color: modelData.answered ? Theme.systemGreen : Theme.secondaryText
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: agent.detail.toggleQuestion(modelData.id) }
                }
                Column {
                    width: parent.width - 30
                    spacing: 4
                    Text { width: parent.width; text: modelData.text; textFormat: Text.PlainText; wrapMode: Text.Wrap; font.strikeout: modelData.answered; color: modelData.answered ? Theme.secondaryText : Theme.primaryText; font.pixelSize: 14 }
                    Row {
                        spacing: 6
                        readonly property color tint: modelData.automatic ? Theme.accent : Theme.secondaryText
                        Symbol { name: modelData.automatic ? "sparkles" : "person.fill"; size: 9; color: parent.tint; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: modelData.sourceText; color: parent.tint; font.pixelSize: 10; font.weight: Font.DemiBold }
                        Text { text: modelData.timeText; color: parent.tint; font.pixelSize: 10; font.family: "monospace" }
                    }
                }
            }
        }
    }
    Rectangle {
        id: addCard
        width: agent.width
        height: addRow.implicitHeight + 2 * Theme.spacingMedium
        radius: Theme.radiusMedium
        color: Theme.ultraThinMaterial
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.08)
        Row {
            id: addRow
            x: Theme.spacingMedium
            width: parent.width - 2 * Theme.spacingMedium
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Symbol { name: "plus.circle"; size: 14; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
            TextField {
                id: field
                objectName: "questionField"
                width: addRow.width - 20 - addButton.width - 2 * addRow.spacing
                placeholderText: "Eigene Frage hinzufügen …"
                placeholderTextColor: Theme.secondaryText
                color: Theme.primaryText
                background: null
                onAccepted: agent.submit()
            }
            Rectangle {
                id: addButton
                objectName: "addQuestion"
                readonly property bool enabledNow: agent.detail.canAddQuestion(field.text)
                width: addText.implicitWidth + 24; height: addText.implicitHeight + 12; radius: height / 2
                anchors.verticalCenter: parent.verticalCenter
                color: Theme.alpha(Theme.accent, 0.18)
                opacity: enabledNow ? 1 : 0.4
                Text { id: addText; anchors.centerIn: parent; text: "Hinzufügen"; color: Theme.accent; font.pixelSize: 12; font.weight: Font.DemiBold }
                MouseArea { anchors.fill: parent; enabled: addButton.enabledNow; onClicked: agent.submit() }
            }
        }
    }
    function submit() {
        if (detail.submitQuestion(field.text))
            field.text = ""
    }
}
