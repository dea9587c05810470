import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The program's main window. Its content follows "hasOnboarded": the onboarding (an
// `OnboardingView` with `services` and a `hasOnboarded` it sets to true at its end) until then, the
// root view after it. Closing it ends the program, except while a recording runs: then it asks
// whether the recording goes on without the window (the floating recorder and the tray stay) or
// stops; a recording that went on brings the window back when it ends, with its processing.
Window {
    id: window
    objectName: "mainWindow"
    required property var viewModel
    required property var services
    required property var app
    property url onboardingView
    // The tray panel's own view model, whose recordings count as well.
    property var panelViewModel: null
    readonly property bool onboarding: !app.hasOnboarded && onboardingView.toString() !== ""
    readonly property bool recording: viewModel.isRecording || (panelViewModel !== null && panelViewModel.isRecording)
    // The window was closed while recording and the recording went on.
    property bool recordingInBackground: false
    property bool askingToClose: false
    // A question of the window shows (the closing question, the quit's question, a sheet or dialog
    // of its content): the floating panels, which lie above every window, step aside meanwhile.
    readonly property bool questionShown: visible && (app.quitQuestion !== "" || askingToClose
                                                      || (rootContent.item?.questionShown ?? false))
    // Told when the window went away and the recording goes on (the tray says so).
    signal continuedInBackground()
    // Where the window stood when it went away for a recording. A window manager places a window
    // that comes back without a place of its own like a new one, somewhere else on the screen.
    property point keptPlace
    property bool placeKept: false

    visible: true
    // As large as it asks for where the screen has room for it, frame included.
    WindowFit {
        window: window
        width: 1200; height: 760
        minimumWidth: window.onboarding ? 0 : 980; minimumHeight: window.onboarding ? 0 : 660
    }
    title: "Parlora"
    color: Theme.windowBackground

    onClosing: (close) => {
        if (window.recording) {
            close.accepted = false
            window.askingToClose = true
            return
        }
        // Closing ends the program: changes the disk still refuses would be lost.
        if (window.app.askBeforeQuit())
            close.accepted = false
    }
    onVisibleChanged: {
        // However it comes back (the recording's end, the tray, a new start of the program).
        if (!visible || !placeKept)
            return
        placeKept = false
        x = keptPlace.x
        y = keptPlace.y
    }
    onRecordingChanged: {
        if (window.recording)
            return
        window.askingToClose = false
        if (window.recordingInBackground) {
            window.recordingInBackground = false
            if (window.placeKept) {
                window.x = window.keptPlace.x
                window.y = window.keptPlace.y
            }
            window.show()
            window.raise()
            window.requestActivate()
        }
    }

    // The closing question's answers, each pressed on `road` (a button or a key) and logged.
    function keepRecording(road) {
        window.askingToClose = false
        if (!window.app.pressRecordWithoutWindow(road))
            return
        window.recordingInBackground = true
        window.keptPlace = Qt.point(window.x, window.y)
        window.placeKept = true
        window.hide()
        window.continuedInBackground()
    }
    // The one recording stops, whichever view model runs it.
    function stopRecording(road) {
        window.askingToClose = false
        window.viewModel.recordings.pressStop(road, "Aufnahme beenden")
    }
    function keepWindow(road) {
        window.askingToClose = false
        window.app.pressKeepWindow(road)
    }
    // A meeting chosen in the tray panel.
    function openMeeting(meetingID) {
        if (rootContent.item) {
            rootContent.item.section = Sections.Meetings
            window.viewModel.selectedMeetingID = meetingID
        }
    }

    Loader {
        id: rootContent
        objectName: "rootContent"
        anchors.fill: parent
        active: !window.onboarding
        sourceComponent: RootView {
            viewModel: window.viewModel
            services: window.services
            calendar: window.services.calendar
            statusFactory: function() { return window.services.makeSystemStatus() }
        }
    }
    Loader {
        id: onboardingContent
        objectName: "onboardingContent"
        anchors.fill: parent
        active: window.onboarding
        onActiveChanged: open()
        Component.onCompleted: open()
        function open() {
            if (active && !item) setSource(window.onboardingView, { services: window.services, hasOnboarded: false })
        }
        Connections {
            target: onboardingContent.item
            ignoreUnknownSignals: true
            function onHasOnboardedChanged() { if (onboardingContent.item.hasOnboarded) window.app.hasOnboarded = true }
        }
    }
    Connections {
        target: window.app
        function onMeetingRequested(meetingID) { window.openMeeting(meetingID) }
    }
    // Whether the person sees this window's banner: a start that fails while the window is
    // minimized, hidden or behind another window, or shows the onboarding, is said in the tray as
    // well as in the banner.
    Binding {
        target: window.app
        property: "windowInView"
        value: window.visible && window.active && window.visibility !== Window.Minimized && !window.onboarding
    }

    // "Aufnahme starten / stoppen" and "Highlight setzen": the same actions as the hot keys.
    Shortcut { sequence: "Ctrl+Shift+R"; context: Qt.ApplicationShortcut; onActivated: window.app.toggleRecording() }
    Shortcut { sequence: "Ctrl+Shift+H"; context: Qt.ApplicationShortcut; onActivated: window.app.addHighlight() }
    // The program's quit command, the road of the tray panel's "Beenden", in every window of the
    // program (its sheets, the tray panel, the floating recorder).
    Shortcut { sequence: "Ctrl+Q"; context: Qt.ApplicationShortcut; onActivated: window.app.pressQuit("window shortcut Strg+Q") }

    // While a question asks, what lies under its dimmed layer is not hovered: a tooltip it opened
    // (the title's "Klick zum Umbenennen …") goes, as tooltips and menus are drawn above every item.
    MouseArea {
        objectName: "questionHoverShield"
        anchors.fill: parent
        z: 9
        visible: window.app.quitQuestion !== "" || window.askingToClose
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
    }
    QuitQuestion {
        text: window.app.quitQuestion
        waiting: window.app.quitWaiting
        onWaitChosen: window.app.waitForDisk()
        onQuitChosen: window.app.quitAnyway()
        onCancelChosen: window.app.cancelQuit()
    }

    // The question before the window goes while a recording runs.
    FocusScope {
        id: closeQuestion
        objectName: "keepRecordingQuestion"
        anchors.fill: parent
        visible: window.askingToClose
        focus: visible
        z: 10
        // "Weiter aufnehmen" is the default and has the focus when the question comes; Tab and Shift+Tab
        // go among the three buttons only, Space presses the one with the focus, Return as well.
        onVisibleChanged: if (visible) continueButton.forceActiveFocus()
        KeyboardFence { ownTabOrder: true }
        Keys.onEscapePressed: window.keepWindow("window's closing question key Escape")
        Keys.onReturnPressed: pressFocused("Return")
        Keys.onEnterPressed: pressFocused("Enter")
        function pressFocused(key) {
            const road = "window's closing question key " + key
            if (cancelButton.activeFocus)
                window.keepWindow(road)
            else if (stopButton.activeFocus)
                window.stopRecording(road)
            else
                window.keepRecording(road)
        }

        Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.45) }
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; onWheel: (wheel) => wheel.accepted = true }
        Rectangle {
            objectName: "keepRecordingBox"
            anchors.centerIn: parent
            width: 500
            height: questionColumn.implicitHeight + 2 * Theme.spacingXLarge
            radius: Theme.radiusMedium
            // Opaque, as the consent reminder: the screen behind the dimming must not show through.
            color: Qt.rgba(Theme.regularMaterial.r, Theme.regularMaterial.g, Theme.regularMaterial.b, 1)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.1)
            Column {
                id: questionColumn
                anchors.centerIn: parent
                width: parent.width - 2 * Theme.spacingXLarge
                spacing: Theme.spacingLarge
                Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "record.circle.fill"; size: 32; color: Theme.recording }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Die Aufnahme läuft noch"
                    font.pixelSize: 18
                    font.bold: true
                    color: Theme.primaryText
                }
                Text {
                    objectName: "keepRecordingText"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    lineHeight: 1.15
                    text: "Ohne Fenster nimmt Parlora weiter auf. Zurück kommst du über das Parlora-Symbol in der Statusleiste, den schwebenden Rekorder oder einen neuen Start von Parlora. Wenn die Aufnahme endet, öffnet sich das Fenster wieder."
                    font.pixelSize: 13
                    color: Theme.secondaryText
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: Theme.spacingMedium
                    QuestionButton {
                        id: cancelButton
                        objectName: "keepRecordingCancel"
                        text: "Abbrechen"
                        KeyNavigation.tab: stopButton
                        KeyNavigation.backtab: continueButton
                        onClicked: window.keepWindow("window's closing question")
                    }
                    QuestionButton {
                        id: stopButton
                        objectName: "keepRecordingStop"
                        text: "Aufnahme beenden"
                        KeyNavigation.tab: continueButton
                        KeyNavigation.backtab: cancelButton
                        onClicked: window.stopRecording("window's closing question")
                    }
                    QuestionButton {
                        id: continueButton
                        objectName: "keepRecordingContinue"
                        text: "Weiter aufnehmen"
                        palette.button: Theme.accent
                        palette.buttonText: "#0b1a1b"
                        KeyNavigation.tab: cancelButton
                        KeyNavigation.backtab: stopButton
                        onClicked: window.keepRecording("window's closing question")
                    }
                }
            }
        }
    }
}
