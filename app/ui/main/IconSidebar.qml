import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The column of section buttons on the left of the main window: the application mark, the
// sections from home to import, and settings pinned to the bottom. A window on a small screen has
// less height than they take: the mark gives way first, then the gaps between the buttons, and the
// sections scroll above settings, which stays in sight.
Item {
    id: sidebar
    required property int section
    signal chosen(int section)

    // What the sections take with their gaps, and what settings takes below them.
    readonly property int sectionCount: Sections.sidebarSections.length
    readonly property real sectionsHeight: sectionCount * settingsItem.height + (sectionCount - 1) * 4
    readonly property real footHeight: settingsItem.height + Theme.spacingLarge + Theme.spacingSmall
    readonly property bool markShown: 50 + 38 + Theme.spacingLarge + sectionsHeight + footHeight <= height
    readonly property bool tight: sectionsHeight + footHeight > height

    Flickable {
        id: sectionsPage
        objectName: "sidebarSections"
        readonly property bool markShown: sidebar.markShown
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
                spacing: sidebar.tight ? 0 : 4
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
        anchors.bottomMargin: sidebar.tight ? Theme.spacingSmall : Theme.spacingLarge
        section: Sections.Settings
        current: sidebar.section
        onChosen: (s) => sidebar.chosen(s)
    }
}
