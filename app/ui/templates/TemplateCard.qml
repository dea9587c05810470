import QtQuick
import Parlora.Ui

// The card of one template: symbol, name, active mark, description, the start of the prompt, and
// the buttons to activate and edit it.
Rectangle {
    id: card
    property var template: ({})
    property bool isCustom: false
    readonly property bool isActive: template.isActive === true
    signal activate()
    signal edit()

    objectName: "templateCard-" + (template.name || "")
    implicitHeight: body.implicitHeight + 2 * Theme.spacingMedium
    radius: Theme.radiusLarge
    color: Theme.ultraThinMaterial
    border.width: 1
    border.color: isActive ? Theme.alpha(Theme.accent, 0.40) : Qt.rgba(1, 1, 1, 0.08)
    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: card.isActive ? Theme.alpha(Theme.accent, 0.06) : "transparent"
    }

    Column {
        id: body
        anchors.fill: parent
        anchors.margins: Theme.spacingMedium
        spacing: Theme.spacingSmall

        Item {
            width: body.width
            height: 32
            Rectangle {
                id: badge
                width: 32; height: 32; radius: 16
                color: card.isActive ? Theme.alpha(Theme.accent, 0.18) : Qt.rgba(1, 1, 1, 0.06)
                Symbol {
                    anchors.centerIn: parent
                    name: card.template.iconName || "doc.text"
                    size: 13
                    color: card.isActive ? Theme.accent : Theme.secondaryText
                }
            }
            Text {
                anchors.left: badge.right
                anchors.leftMargin: Theme.spacingSmall
                anchors.right: activeMark.left
                anchors.verticalCenter: parent.verticalCenter
                text: card.template.name || ""
                elide: Text.ElideRight
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            Row {
                id: activeMark
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: card.isActive
                spacing: 4
                Symbol { name: "checkmark.circle.fill"; size: 11; color: Theme.systemGreen; anchors.verticalCenter: parent.verticalCenter }
                Text { text: "Aktiv"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemGreen }
            }
        }
        Text {
            width: body.width
            text: card.template.userPromptHint ? card.template.userPromptHint : "—"
            maximumLineCount: 2
            wrapMode: Text.WordWrap
            elide: Text.ElideRight
            font.pixelSize: 12
            color: Theme.secondaryText
        }
        Text {
            width: body.width
            text: card.template.systemPrompt || ""
            maximumLineCount: 3
            wrapMode: Text.WrapAnywhere
            elide: Text.ElideRight
            font.family: "monospace"
            font.pixelSize: 11
            color: Theme.alpha(Theme.secondaryText, 0.7)
        }
        Item {
            width: body.width
            height: activateButton.height
            Rectangle {
                id: activateButton
                objectName: "activate-" + (card.template.name || "")
                width: activateText.implicitWidth + 24
                height: activateText.implicitHeight + 12
                radius: height / 2
                color: card.isActive ? Theme.alpha(Theme.systemGreen, 0.18) : Theme.alpha(Theme.accent, 0.18)
                Text {
                    id: activateText
                    anchors.centerIn: parent
                    text: card.isActive ? "Aktiviert" : "Aktivieren"
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: card.isActive ? Theme.systemGreen : Theme.accent
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: !card.isActive
                    onClicked: card.activate()
                }
            }
            Rectangle {
                anchors.right: editButton.left
                anchors.rightMargin: Theme.spacingSmall
                anchors.verticalCenter: parent.verticalCenter
                visible: card.template.isOverridden === true
                width: editedText.implicitWidth + 12
                height: editedText.implicitHeight + 6
                radius: height / 2
                color: Theme.alpha(Theme.accent, 0.18)
                Text {
                    id: editedText
                    anchors.centerIn: parent
                    text: "Bearbeitet"
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    color: Theme.accent
                }
            }
            Rectangle {
                id: editButton
                objectName: "edit-" + (card.template.name || "")
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 26; height: 26; radius: 13
                color: Qt.rgba(1, 1, 1, 0.06)
                Symbol { anchors.centerIn: parent; name: "pencil"; size: 12; color: Theme.secondaryText }
                MouseArea { anchors.fill: parent; onClicked: card.edit() }
            }
        }
    }
}
