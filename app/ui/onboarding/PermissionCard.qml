import QtQuick
import Parlora.Ui

// One permission: badge, title and explanation, and "Erlaubt", a spinner or "Erlauben".
MaterialPanel {
    id: card
    property string icon
    property string title
    property string subtitle
    property bool granted
    property bool isLoading
    property string cardName
    objectName: cardName
    signal action()

    implicitHeight: Math.max(44, texts.implicitHeight) + 2 * Theme.spacingMedium
    Rectangle {
        id: badge
        x: Theme.spacingMedium
        y: Theme.spacingMedium
        width: 44; height: 44; radius: 22
        color: card.granted ? Theme.alpha(Theme.systemGreen, 0.15) : Qt.rgba(1, 1, 1, 0.06)
        Symbol { anchors.centerIn: parent; name: card.icon; size: 18; color: card.granted ? Theme.systemGreen : Theme.accent }
    }
    Column {
        id: texts
        anchors.left: badge.right
        anchors.leftMargin: Theme.spacingMedium
        anchors.right: trailing.left
        anchors.rightMargin: Theme.spacingMedium
        y: Theme.spacingMedium
        spacing: 4
        Text { text: card.title; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.primaryText }
        Text { width: parent.width; text: card.subtitle; wrapMode: Text.WordWrap; lineHeight: 1.15; font.pixelSize: 12; color: Theme.secondaryText }
    }
    Item {
        id: trailing
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingMedium
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(grantedRow.implicitWidth, allow.implicitWidth)
        height: 30
        Row {
            id: grantedRow
            objectName: card.cardName + "-granted"
            visible: card.granted
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Symbol { anchors.verticalCenter: parent.verticalCenter; name: "checkmark.circle.fill"; size: 12; color: Theme.systemGreen }
            Text { anchors.verticalCenter: parent.verticalCenter; text: "Erlaubt"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.systemGreen }
        }
        ArcSpinner {
            objectName: card.cardName + "-spinner"
            arcName: card.cardName + "-spinnerArc"
            visible: !card.granted && card.isLoading
            running: visible
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            size: 20
            lineWidth: 2
        }
        Rectangle {
            id: allow
            objectName: card.cardName + "-allow"
            visible: !card.granted && !card.isLoading
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: allowText.implicitWidth + 28
            width: implicitWidth
            height: allowText.implicitHeight + 14
            radius: height / 2
            color: Theme.alpha(Theme.accent, 0.18)
            Text { id: allowText; anchors.centerIn: parent; text: "Erlauben"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.accent }
            MouseArea { anchors.fill: parent; onClicked: card.action() }
            activeFocusOnTab: true
            Keys.forwardTo: allowKeys
            ButtonKeys { id: allowKeys; onPressed: card.action() }
            FocusRing { objectName: allow.objectName + "Focus"; targetRadius: allow.radius }
        }
    }
}
