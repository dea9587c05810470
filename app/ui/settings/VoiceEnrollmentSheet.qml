import QtQuick
import Parlora.Ui

// The "Eigene Stimme" sheet of the AI settings: the enrollment in a modal window of its own. It comes
// up at 640×560, or as large as the screen has room for, frame included, where that is less (a small
// screen, a large scale, a panel), and the person may make it larger or smaller: the view keeps its
// buttons whole at every size and scrolls what does not fit above them.
Window {
    id: sheet
    objectName: "enrollmentSheet"
    property var services
    // The countdown's step; tests shorten the 30 s.
    property int tickIntervalMs: 1000
    readonly property alias enrollment: enrollmentView.enrollment
    // "Weiter", once the voice is stored.
    signal enrolled()
    // "Überspringen".
    signal skipped()

    WindowFit { window: sheet; width: 640; height: 560; minimumWidth: 480; minimumHeight: 320 }
    modality: Qt.ApplicationModal
    flags: Qt.Dialog
    title: "Eigene Stimme"
    color: Theme.windowBackground

    // Escape closes the sheet as its close button does, a recording too (the microphone goes with it).
    Shortcut { sequences: [StandardKey.Cancel]; onActivated: sheet.close() }

    VoiceEnrollmentView {
        id: enrollmentView
        anchors.fill: parent
        focus: true
        services: sheet.services
        skippable: true
        enrollment.tickIntervalMs: sheet.tickIntervalMs
        onFinished: sheet.enrolled()
        onSkipped: sheet.skipped()
    }
}
