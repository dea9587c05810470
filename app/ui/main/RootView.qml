import QtQuick
import Parlora.Ui

// The main window's content: the icon sidebar on the left, the current section on the right, and
// the sheets the view model asks for (the detected-meeting prompt) or Ctrl+K opens (the palette).
Item {
    id: root
    objectName: "rootView"
    required property var viewModel
    required property var services
    property int section: Sections.Home
    property bool showingPalette: false
    // The calendar and the system-status monitor the home screen shows, once the program has them.
    property var calendar: null
    property var statusFactory: null
    property var installer: services.installer
    // One of its sheets or dialogs shows, or one of the section's (in the window or in a window of
    // its own, as the voice sheet).
    readonly property bool questionShown: disclosureSheet.active || detectedSheet.active || paletteSheet.active
                                          || (sectionLoader.item?.sheetOpen ?? false)
                                          || (sectionLoader.item?.sheetWindowOpen ?? false)

    function jumpTo(s) { section = s }

    // Ctrl+K: the shortcut that is Command-K on the other platform.
    Shortcut {
        sequence: "Ctrl+K"
        context: Qt.WindowShortcut
        onActivated: root.showingPalette = !root.showingPalette
    }

    Rectangle {
        id: sidebarColumn
        width: 92
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        color: Theme.regularMaterial
        IconSidebar {
            objectName: "iconSidebar"
            anchors.fill: parent
            section: root.section
            onChosen: (s) => root.section = s
        }
        Rectangle {
            anchors.right: parent.right
            width: 1
            height: parent.height
            color: Qt.rgba(1, 1, 1, 0.05)
        }
    }

    Item {
        id: content
        anchors.left: sidebarColumn.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        Rectangle { anchors.fill: parent; color: Theme.windowBackground }
        DiagonalGradient {
            anchors.fill: parent
            from: Theme.alpha(Theme.accent, 0.06)
            to: "transparent"
        }
        Loader {
            id: sectionLoader
            objectName: "sectionContent"
            // The error banner never moves the section: pushed down by it, the record button and the
            // meetings went from under the pointer, and a click aimed at a meeting started a recording.
            anchors.fill: parent
            // A new view each time its section becomes current: local state starts afresh.
            sourceComponent: {
                switch (root.section) {
                case Sections.Home: return homeView
                case Sections.Meetings: return meetingsView
                case Sections.Search: return searchView
                case Sections.ImportFiles: return importView
                case Sections.Templates: return templatesView
                case Sections.Settings: return settingsView
                case Sections.Actions: return actionsView
                case Sections.Decisions: return decisionsView
                default: return pendingView
                }
            }
        }
    }

    // The height at the section's foot that the banner takes while it shows. Each section's page
    // grows by as much at its end, so that its last field, button or line can be scrolled out from
    // under the banner; what is on the page stays where it was.
    readonly property real bannerRoom: rootErrorBanner.visible ? rootErrorBanner.height + 2 * Theme.spacingMedium : 0

    // A failure of the view model's own work (a recording that cannot start, for one) would
    // otherwise reach only the log. It lies over the foot of the section, beside the meeting list's
    // column: at the top it hid the section's header (the list's title, search field and record
    // button) and its end lay under the floating recorder, which stands at the screen's top right.
    ErrorBanner {
        id: rootErrorBanner
        objectName: "rootErrorBanner"
        visible: root.viewModel.lastError !== ""
        // A section's own sheet dims only the section: drawn above it, the banner would lie bright
        // over the dimmed layer and take clicks meant for the sheet. It stays meant, and comes back
        // with the sheet's end.
        z: (sectionLoader.item?.sheetOpen ?? false) ? -1 : 0
        readonly property real besideColumn: sectionLoader.item?.listColumnWidth ?? 0
        readonly property real room: content.width - besideColumn - 2 * Theme.spacingMedium
        // Lines longer than this read badly across a wide window.
        width: Math.min(room, 760)
        x: content.x + besideColumn + Theme.spacingMedium + (room - width) / 2
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingMedium
        title: root.viewModel.lastErrorTitle
        message: root.viewModel.lastError
        retryVisible: false
        dismissible: true
        onDismissed: root.viewModel.dismissLastError()
    }

    Component {
        id: homeView
        HomeView {
            viewModel: root.viewModel
            services: root.services
            calendar: root.calendar
            installer: root.installer
            status: root.statusFactory ? root.statusFactory() : null
            bannerRoom: root.bannerRoom
            onJumpTo: (s) => root.section = s
        }
    }
    Component {
        id: meetingsView
        MeetingsSection { viewModel: root.viewModel; services: root.services; bannerRoom: root.bannerRoom }
    }
    Component {
        id: searchView
        SearchSection { viewModel: root.viewModel; bannerRoom: root.bannerRoom }
    }
    Component {
        id: actionsView
        ActionItemsDashboard { viewModel: root.viewModel; bannerRoom: root.bannerRoom; onOpenMeeting: root.section = Sections.Meetings }
    }
    Component {
        id: decisionsView
        DecisionLogView { viewModel: root.viewModel; bannerRoom: root.bannerRoom; onOpenMeeting: root.section = Sections.Meetings }
    }
    Component {
        id: importView
        PlaceholderSection {
            title: "Audio importieren"
            icon: "square.and.arrow.down"
            message: "Drag & drop von Audio-Dateien wird hier landen."
        }
    }
    Component {
        id: templatesView
        TemplatesView { services: root.services; bannerRoom: root.bannerRoom }
    }
    Component {
        id: settingsView
        SettingsView { services: root.services; compact: false; bannerRoom: root.bannerRoom }
    }
    Component {
        // The screens of the dashboards, templates and settings come with their own views.
        id: pendingView
        PlaceholderSection { title: Sections.title(root.section); icon: Sections.symbolName(root.section); message: "" }
    }

    // The sheets: a dimmed window under a centred panel.
    Rectangle {
        anchors.fill: parent
        visible: disclosureSheet.active || detectedSheet.active || paletteSheet.active
        color: Qt.rgba(0, 0, 0, 0.45)
        MouseArea {
            // A click beside a sheet dismisses it. What lies under the dimmed layer is not hovered: a
            // tooltip it opened would be drawn bright above the dimming.
            anchors.fill: parent
            hoverEnabled: true
            onClicked: {
                if (paletteSheet.active)
                    root.showingPalette = false
                else if (disclosureSheet.active)
                    root.viewModel.pressDisclosure(false, "window's consent reminder, a click beside it")
                else if (detectedSheet.active)
                    root.viewModel.detectedMeetingAppName = ""
            }
        }
    }
    Loader {
        id: disclosureSheet
        anchors.centerIn: parent
        active: root.viewModel.pendingDisclosure && !paletteSheet.active
        sourceComponent: DisclosureReminderView {
            services: root.services
            onProceed: (how) => root.viewModel.pressDisclosure(true, "window's consent reminder" + how)
            onCancel: (how) => root.viewModel.pressDisclosure(false, "window's consent reminder" + how)
        }
    }
    Loader {
        id: detectedSheet
        anchors.centerIn: parent
        active: root.viewModel.detectedMeetingAppName !== "" && !paletteSheet.active && !disclosureSheet.active
        sourceComponent: DetectedMeetingPrompt {
            appName: root.viewModel.detectedMeetingAppName !== "" ? root.viewModel.detectedMeetingAppName : "Meeting-App"
            onRecord: {
                root.viewModel.pressRecordDetectedMeeting("window's prompt „Meeting erkannt“")
                root.section = Sections.Meetings
            }
            onIgnore: root.viewModel.detectedMeetingAppName = ""
        }
    }
    Loader {
        id: paletteSheet
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.max(Theme.spacingXLarge, (parent.height - 420) / 3)
        active: root.showingPalette
        sourceComponent: CommandPaletteView {
            viewModel: root.viewModel
            onJumpSection: (s) => root.section = s
            onClose: root.showingPalette = false
        }
    }
}
