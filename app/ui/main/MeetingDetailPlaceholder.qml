import QtQuick
import Parlora.Ui

// Stands in the detail pane for the selected meeting until the meeting's own detail screen is
// there: its title and when it was recorded.
Item {
    id: detail
    objectName: "meetingDetail"
    required property var meeting // the view model's selectedMeeting map

    Column {
        anchors.fill: parent
        anchors.margins: Theme.spacingXLarge
        spacing: Theme.spacingSmall
        Text {
            width: parent.width
            text: detail.meeting.title !== undefined ? detail.meeting.title : ""
            font.pixelSize: 24
            font.bold: true
            color: Theme.primaryText
            elide: Text.ElideRight
        }
        Text {
            text: detail.meeting.date !== undefined ? Format.dateTime(new Date(detail.meeting.date)) : ""
            font.pixelSize: 12
            color: Theme.secondaryText
        }
    }
}
