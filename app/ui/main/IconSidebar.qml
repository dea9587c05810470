import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The column of section buttons on the left of the main window: the application mark, the
// sections from home to import, and settings pinned to the bottom. A window on a small screen has
// less height than they take: the mark gives way first, then the sections scroll above settings,
// which stays in sight.
Item {
    id: sidebar
    required property int section
    signal chosen(int section)

    Flickable {
        id: sectionsPage
        objectName: "sidebarSections"
        // What the sections take with the mark above them, and without it.
        readonly property real fullHeight: 50 + mark.height + markGap.height + list.height
        readonly property bool markShown: fullHeight <= height
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: settingsItem.top
        anchors.bottomMargin: Theme.spacingSmall
        contentWidth: width
        contentHeight: top.y + top.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: top
            anchors.horizontalCenter: parent.horizontalCenter
            y: sectionsPage.markShown ? 50 : Math.max(0, Math.min(50, sectionsPage.height - list.height))
            spacing: 0
            Rectangle {
                id: mark
                // The application mark; not a button.
                visible: sectionsPage.markShown
                anchors.horizontalCenter: parent.horizontalCenter
                width: 38; height: 38; radius: 12
                gradient: Gradient {
                    GradientStop { position: 0; color: Theme.accent }
                    GradientStop { position: 1; color: Theme.alpha(Theme.accent, 0.6) }
                }
                Symbol { anchors.centerIn: parent; name: "waveform"; size: 18; color: "white" }
            }
            Item { id: markGap; visible: sectionsPage.markShown; width: 1; height: Theme.spacingLarge }
            Column {
                id: list
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 4
                Repeater {
                    model: Sections.sidebarSections
                    SidebarItem {
                        required property var modelData
                        section: modelData
                        current: sidebar.section
                        onChosen: (s) => sidebar.chosen(s)
                    }
                }
            }
        }
    }
    SidebarItem {
        id: settingsItem
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingLarge
        section: Sections.Settings
        current: sidebar.section
        onChosen: (s) => sidebar.chosen(s)
    }
}
