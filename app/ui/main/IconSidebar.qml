import QtQuick
import Parlora.Ui

// The column of section buttons on the left of the main window: the application mark, the
// sections from home to import, and settings pinned to the bottom.
Item {
    id: sidebar
    required property int section
    signal chosen(int section)

    Column {
        id: top
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 50
        spacing: 0
        Rectangle {
            // The application mark; not a button.
            anchors.horizontalCenter: parent.horizontalCenter
            width: 38; height: 38; radius: 12
            gradient: Gradient {
                GradientStop { position: 0; color: Theme.accent }
                GradientStop { position: 1; color: Theme.alpha(Theme.accent, 0.6) }
            }
            Symbol { anchors.centerIn: parent; name: "waveform"; size: 18; color: "white" }
        }
        Item { width: 1; height: Theme.spacingLarge }
        Column {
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
    SidebarItem {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingLarge
        section: Sections.Settings
        current: sidebar.section
        onChosen: (s) => sidebar.chosen(s)
    }
}
