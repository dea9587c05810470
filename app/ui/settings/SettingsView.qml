import QtQuick
import Parlora.Ui

// The one settings screen: the section switcher above the tab of the chosen section. Only that
// tab exists, so a tab's passing state (a connection test's result) ends with a section change.
// `compact` is the settings window's fixed 620 × 480.
Rectangle {
    id: root
    property var services
    property bool compact: false
    property int selected: SettingsSection.General
    // The height a banner over the window's foot takes: the chosen tab's page ends as much lower, and
    // the field typed into stays above it.
    property real bannerRoom: 0
    // The voice sheet, a window of its own above the settings, shows.
    readonly property bool sheetWindowOpen: tab.item?.showingEnrollment ?? false

    implicitWidth: 620
    implicitHeight: 480
    width: compact ? 620 : implicitWidth
    height: compact ? 480 : implicitHeight
    color: Theme.windowBackground
    Component.onCompleted: Theme.dark = true

    SettingsSegmentedPicker {
        id: picker
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.topMargin: Theme.spacingMedium
        anchors.leftMargin: Theme.spacingLarge
        anchors.rightMargin: Theme.spacingLarge
        selected: root.selected
        onPicked: (section) => root.selected = section
    }
    Loader {
        id: tab
        objectName: "settingsTab"
        anchors.top: picker.bottom
        anchors.topMargin: Theme.spacingSmall
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        sourceComponent: root.selected === SettingsSection.Ai ? aiTab
                       : root.selected === SettingsSection.Privacy ? privacyTab : generalTab
    }
    Component {
        id: generalTab
        GeneralSettingsTab {
            id: tabPage
            services: root.services
            bottomMargin: footRoom.room
            FootRoom { id: footRoom; page: tabPage; wanted: root.bannerRoom }
            FieldInSight { page: tabPage; covered: root.bannerRoom }
        }
    }
    Component {
        id: aiTab
        AISettingsTab {
            id: tabPage
            services: root.services
            bottomMargin: footRoom.room
            FootRoom { id: footRoom; page: tabPage; wanted: root.bannerRoom }
            FieldInSight { page: tabPage; covered: root.bannerRoom }
        }
    }
    Component {
        id: privacyTab
        PrivacySettingsTab {
            id: tabPage
            services: root.services
            bottomMargin: footRoom.room
            FootRoom { id: footRoom; page: tabPage; wanted: root.bannerRoom }
            FieldInSight { page: tabPage; covered: root.bannerRoom }
        }
    }
}
