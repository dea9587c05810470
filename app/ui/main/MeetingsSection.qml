import QtQuick
import Parlora.Ui

// The meetings section: the meeting list over the root's view model.
MeetingListView {
    objectName: "meetingsSection"
}
