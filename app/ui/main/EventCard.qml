import QtQuick
import Parlora.Ui

// One calendar event: times, title with a running badge and a video mark, the first attendees,
// the record button and, with a conference link, the join button.
Item {
    id: card
    required property var event // {title, startDate, endDate, attendees, conferenceURL}
    required property var home  // the HomeModel: the clock and the running rule
    signal start()

    readonly property bool running: home.eventRunning(event.startDate, event.endDate)
    readonly property bool hasLink: event.conferenceURL !== undefined && event.conferenceURL !== ""
    readonly property var attendees: event.attendees !== undefined ? event.attendees : []
    implicitHeight: row.implicitHeight + 2 * Theme.spacingMedium

    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusMedium
        color: Theme.ultraThinMaterial
        border.width: 1
        border.color: card.running ? Theme.alpha(Theme.recording, 0.4) : Qt.rgba(1, 1, 1, 0.08)
    }
    Row {
        id: row
        anchors.left: parent.left
        anchors.right: buttons.left
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: Theme.spacingMedium
        spacing: Theme.spacingMedium
        Column {
            width: 70
            anchors.verticalCenter: parent.verticalCenter
            Text { text: Format.shortTime(card.event.startDate); font.pixelSize: 14; font.bold: true; color: Theme.primaryText }
            Text { text: "→ " + Format.shortTime(card.event.endDate); font.pixelSize: 10; color: Theme.secondaryText }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            width: row.width - 70 - Theme.spacingMedium
            Row {
                spacing: 6
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.event.title
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                }
                Rectangle {
                    visible: card.running
                    anchors.verticalCenter: parent.verticalCenter
                    width: badge.implicitWidth + 12
                    height: badge.implicitHeight + 4
                    radius: height / 2
                    color: Theme.alpha(Theme.recording, 0.18)
                    Text { id: badge; anchors.centerIn: parent; text: "LÄUFT"; font.pixelSize: 9; font.bold: true; color: Theme.recording }
                }
                Symbol { visible: card.hasLink; anchors.verticalCenter: parent.verticalCenter; name: "video.fill"; size: 9; color: Theme.systemCyan }
            }
            Text {
                visible: card.attendees.length > 0
                text: card.home.attendeesLine(card.attendees)
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 11
                color: Theme.secondaryText
            }
        }
    }
    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingMedium
        anchors.verticalCenter: parent.verticalCenter
        spacing: Theme.spacingMedium
        Rectangle {
            objectName: "eventRecordButton"
            width: recordRow.implicitWidth + 20
            height: recordRow.implicitHeight + 12
            radius: height / 2
            color: card.running ? Theme.alpha(Theme.recording, 0.22) : Theme.alpha(Theme.accent, 0.18)
            Row {
                id: recordRow
                anchors.centerIn: parent
                spacing: 4
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "record.circle.fill"; size: 11; color: card.running ? Theme.recording : Theme.accent }
                Text { text: card.running ? "Jetzt aufnehmen" : "Aufnehmen"; font.pixelSize: 11; font.weight: Font.DemiBold; color: card.running ? Theme.recording : Theme.accent }
            }
            MouseArea { anchors.fill: parent; onClicked: card.start() }
        }
        Rectangle {
            visible: card.hasLink
            width: joinRow.implicitWidth + 20
            height: joinRow.implicitHeight + 12
            radius: height / 2
            color: Theme.alpha(Theme.systemCyan, 0.18)
            Row {
                id: joinRow
                anchors.centerIn: parent
                spacing: 4
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "arrow.up.right.square"; size: 11; color: Theme.systemCyan }
                Text { text: "Beitreten"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemCyan }
            }
            MouseArea { anchors.fill: parent; onClicked: Qt.openUrlExternally(card.event.conferenceURL) }
        }
    }
}
