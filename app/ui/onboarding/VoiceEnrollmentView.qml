import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// Records about thirty seconds of the user reading a text aloud and stores it as the own voice
// ("You"). The view owns its enrollment; its container decides what "Weiter" and "Überspringen" do.
// The buttons keep their place at the bottom, whatever the status says: above them the page gives
// the reading text what the heading and the status leave (it scrolls in its panel below its full
// height), and scrolls as a whole where even that does not fit.
// From the keyboard: Tab goes between "Überspringen" and the main button, which has the focus first;
// Space presses the one with the focus, Return as well (the main button is the default); Escape ends
// a recording. The container may take Escape first (the sheet closes).
FocusScope {
    id: view
    property var services
    property string pangram: enrollment.readingText
    property bool skippable: false
    readonly property alias enrollment: enrollment
    signal finished()
    signal skipped()

    implicitWidth: 640
    implicitHeight: content.y + header.implicitHeight + readingPanel.fullHeight + statusPanel.height + 2 * content.spacing
                    + page.anchors.bottomMargin + footer.height + footer.anchors.bottomMargin

    VoiceEnrollmentModel {
        id: enrollment
        objectName: "enrollment"
        services: view.services
        actionSurface: action
        onContinued: view.finished()
    }
    // Once the reading is over, what the status says matters most: where the page scrolls, the
    // status comes into sight (its top first, where it is taller than the page) when the recording
    // is processed, has failed or is stored, instead of the heading and the reading text above it.
    function showStatus() {
        if (enrollment.state === "idle" || enrollment.state === "recording")
            return
        const top = content.y + statusPanel.y
        const bottom = top + statusPanel.height
        let y = page.contentY
        if (bottom > y + page.height)
            y = bottom - page.height
        if (top < y)
            y = top
        page.contentY = Math.max(0, Math.min(y, page.contentHeight - page.height))
    }
    Connections {
        target: enrollment
        function onStateChanged() { Qt.callLater(view.showStatus) }
    }
    Keys.onEscapePressed: (event) => {
        event.accepted = enrollment.state === "recording"
        if (event.accepted)
            enrollment.cancel()
    }

    Flickable {
        id: page
        objectName: "enrollmentPage"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: footer.top
        anchors.bottomMargin: Theme.spacingMedium
        contentWidth: width
        contentHeight: content.y + content.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // Shown for as long as the page scrolls, not only while it is touched: what lies beyond
        // the page's edge must not look like the page's end.
        ScrollBar.vertical: ScrollBar {
            objectName: "enrollmentPageScrollBar"
            policy: page.contentHeight > page.height + 0.5 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Column {
            id: content
            x: (page.width - width) / 2
            y: Theme.spacingLarge
            width: Math.min(640, view.width) - 2 * Theme.spacingXLarge
            spacing: Theme.spacingMedium

            Column {
                id: header
                width: parent.width
                spacing: 6
                Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "mic.badge.plus"; size: 40; color: Theme.accent; gradient: true }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Eigene Stimme registrieren"
                    font.pixelSize: 24; font.bold: true; color: Theme.primaryText
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(480, parent.width)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: "30 Sekunden — danach erkennt Parlora dich in jedem Meeting als „You“."
                    font.pixelSize: 13; color: Theme.secondaryText
                }
            }

            MaterialPanel {
                id: readingPanel
                objectName: "readingPanel"
                readonly property real fullHeight: Math.min(180, reading.implicitHeight + 2 * Theme.spacingMedium)
                // What the page leaves it beside the heading and the status; below its full height it
                // shows whole lines, two at least, and scrolls the rest.
                readonly property real room: page.height - content.y - header.height - statusPanel.height - 2 * content.spacing
                readonly property real lineStep: reading.implicitHeight / Math.max(1, reading.lineCount)
                readonly property int lines: Math.max(2, Math.floor((Math.min(fullHeight, room) - 2 * Theme.spacingMedium) / lineStep + 0.01))
                width: parent.width
                height: lines >= reading.lineCount ? fullHeight : lines * lineStep + 2 * Theme.spacingMedium
                Flickable {
                    anchors.fill: parent
                    anchors.margins: Theme.spacingMedium
                    contentHeight: reading.implicitHeight
                    clip: true
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    Text {
                        id: reading
                        objectName: "pangram"
                        width: parent.width
                        text: view.pangram
                        wrapMode: Text.WordWrap
                        lineHeight: 1.25
                        font.pixelSize: 14; color: Theme.primaryText
                    }
                }
            }

            MaterialPanel {
                id: statusPanel
                objectName: "enrollmentStatusPanel"
                width: parent.width
                height: Math.max(140, status.implicitHeight + 2 * Theme.spacingMedium)
                // A reason, or a retry's note, that comes after the state.
                onHeightChanged: Qt.callLater(view.showStatus)
                Column {
                    id: status
                    objectName: "enrollmentStatus"
                    anchors.centerIn: parent
                    width: parent.width - 2 * Theme.spacingMedium
                    spacing: 8
                    // idle
                    Symbol { visible: enrollment.state === "idle"; anchors.horizontalCenter: parent.horizontalCenter; name: "waveform"; size: 28; color: Theme.secondaryText }
                    Text {
                        visible: enrollment.state === "idle"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Klick auf „Aufnehmen“ um zu starten."
                        font.pixelSize: 12; color: Theme.secondaryText
                    }
                    // recording: the countdown dial
                    Item {
                        visible: enrollment.state === "recording"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 80; height: 80
                        Rectangle { anchors.centerIn: parent; width: 80; height: 80; radius: 40; color: Theme.alpha(Theme.recording, 0.15) }
                        Rectangle {
                            objectName: "levelCircle"
                            anchors.centerIn: parent
                            width: 60; height: 60; radius: 30
                            color: Theme.alpha(Theme.recording, 0.25)
                            scale: 1 + Format.levelFraction(enrollment.level) * 0.5
                            Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
                        }
                        Text {
                            objectName: "countdown"
                            anchors.centerIn: parent
                            text: String(enrollment.secondsRemaining)
                            font.pixelSize: 20; font.bold: true; font.family: "monospace"; color: Theme.recording
                        }
                    }
                    // The microphone's level as a bar, so a silent microphone shows before the 30 s are over.
                    LevelMeter {
                        objectName: "enrollmentLevel"
                        visible: enrollment.state === "recording"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(240, parent.width)
                        label: "Mikrofon"
                        level: enrollment.level
                        color: Theme.recording
                    }
                    Text {
                        visible: enrollment.state === "recording"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Aufnahme läuft … sprich entspannt"
                        font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.primaryText
                    }
                    // processing
                    ArcSpinner {
                        objectName: "enrollmentBusy"
                        arcName: "enrollmentBusyArc"
                        visible: enrollment.state === "processing" && !enrollment.speakerModelsInstalling
                        running: visible
                        anchors.horizontalCenter: parent.horizontalCenter
                        size: 28
                    }
                    // While the speaker models install, how far they are, as the AI settings show it.
                    Rectangle {
                        objectName: "enrollmentInstallBar"
                        visible: enrollment.state === "processing" && enrollment.speakerModelsInstalling
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(240, parent.width); height: 4; radius: 2
                        color: Qt.rgba(1, 1, 1, 0.12)
                        Rectangle {
                            width: parent.width * Math.max(0, Math.min(1, enrollment.speakerModelsProgress))
                            height: parent.height; radius: 2
                            color: Theme.accent
                        }
                    }
                    Text {
                        objectName: "enrollmentProcessing"
                        visible: enrollment.state === "processing"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: enrollment.processingText
                        font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.primaryText
                    }
                    // finished
                    Symbol { visible: enrollment.state === "finished"; anchors.horizontalCenter: parent.horizontalCenter; name: "checkmark.seal.fill"; size: 36; color: Theme.systemGreen; gradient: true }
                    Text {
                        visible: enrollment.state === "finished"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Stimme registriert!"
                        font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.primaryText
                    }
                    Text {
                        visible: enrollment.state === "finished"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Du wirst in zukünftigen Meetings als „You“ erkannt."
                        font.pixelSize: 12; color: Theme.secondaryText
                    }
                    // failed
                    Symbol { visible: enrollment.state === "failed"; anchors.horizontalCenter: parent.horizontalCenter; name: "exclamationmark.triangle.fill"; size: 28; color: Theme.systemOrange }
                    Text {
                        objectName: "enrollmentMessage"
                        visible: enrollment.state === "failed"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: enrollment.message
                        font.pixelSize: 12; color: Theme.secondaryText
                    }
                    Text {
                        objectName: "enrollmentKeepsRecording"
                        visible: enrollment.state === "failed" && enrollment.keepsRecording
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: "Deine Aufnahme bleibt erhalten: „Erneut versuchen“ wertet sie nur noch einmal aus."
                        font.pixelSize: 11; color: Theme.secondaryText
                    }
                    Text {
                        objectName: "enrollmentRefusedPress"
                        visible: enrollment.refusedPressNote !== ""
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: enrollment.refusedPressNote
                        font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemOrange
                    }
                    Text {
                        objectName: "enrollmentRetryNote"
                        visible: enrollment.retryNote !== ""
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: enrollment.retryNote
                        font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemOrange
                    }
                }
            }
        }
    }

    Item {
        id: footer
        objectName: "enrollmentButtons"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingLarge
        width: content.width
        height: 40
        Text {
            id: skip
            objectName: "enrollmentSkip"
            visible: view.skippable
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            activeFocusOnTab: true
            text: "Überspringen"
            font.pixelSize: 13; font.weight: Font.Medium; color: Theme.secondaryText
            MouseArea { anchors.fill: parent; anchors.margins: -6; onClicked: view.skipped() }
            // Space takes effect when let go, as on every button; Return at once.
            Keys.onPressed: (event) => {
                if (event.key !== Qt.Key_Space && event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                    return
                event.accepted = true
                if (!event.isAutoRepeat && event.key !== Qt.Key_Space)
                    view.skipped()
            }
            Keys.onReleased: (event) => {
                if (event.key !== Qt.Key_Space)
                    return
                event.accepted = true
                if (!event.isAutoRepeat)
                    view.skipped()
            }
            FocusRing { objectName: "enrollmentSkipFocus"; anchors.margins: -6; targetRadius: 4 }
        }
        Rectangle {
            id: action
            objectName: "enrollmentAction"
            readonly property string label: enrollment.actionLabel
            readonly property string symbol: enrollment.action === "start" ? "record.circle.fill"
                                            : enrollment.action === "retry" ? "arrow.clockwise" : ""
            readonly property bool filled: enrollment.action === "start" || enrollment.action === "continue"
            readonly property color tint: enrollment.action === "cancel" ? Theme.recording
                                        : enrollment.action === "continue" ? Theme.systemGreen : Theme.accent
            visible: label !== ""
            anchors.right: parent.right
            width: 180; height: 40; radius: 20
            color: filled ? tint : Theme.alpha(tint, 0.18)
            Row {
                anchors.centerIn: parent
                spacing: 6
                Symbol {
                    visible: action.symbol !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    name: action.symbol; size: 13
                    color: action.filled ? "white" : action.tint
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: action.label
                    font.pixelSize: 13; font.weight: Font.DemiBold
                    color: action.filled ? "white" : action.tint
                }
            }
            // Does what it offered when pressed, unless it had only just come in another's place
            // (see VoiceEnrollmentModel).
            MouseArea {
                anchors.fill: parent
                onPressed: enrollment.pressAction()
                onReleased: enrollment.releaseAction(containsMouse)
                onCanceled: enrollment.cancelPress()
            }
            // The keys press it as the pointer does: Space down and up, Return at once. Hidden while the
            // recording is processed, it keeps the focus, and a press then does nothing.
            focus: true
            activeFocusOnTab: true
            Keys.onPressed: (event) => {
                if (event.key !== Qt.Key_Space && event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                    return
                event.accepted = true
                if (event.isAutoRepeat)
                    return
                enrollment.pressAction()
                if (event.key !== Qt.Key_Space)
                    enrollment.releaseAction(true)
            }
            Keys.onReleased: (event) => {
                if (event.key !== Qt.Key_Space)
                    return
                event.accepted = true
                if (!event.isAutoRepeat)
                    enrollment.releaseAction(true)
            }
            FocusRing { objectName: "enrollmentActionFocus"; targetRadius: action.radius }
        }
    }
}
