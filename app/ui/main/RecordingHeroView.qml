import QtQuick
import Parlora.Ui

// The detail pane while a recording runs and no meeting is selected: rings that breathe with the
// microphone, the elapsed time, both level meters and a stop button; for the program's one recording,
// also one that the tray started.
Item {
    id: hero
    objectName: "recordingHero"
    required property var viewModel
    property var privacy: null // PrivacyNote
    readonly property var running: viewModel.recordings
    readonly property var capture: running.isRecording ? running.captureService : viewModel.captureService
    readonly property real micLevel: capture ? capture.micLevel : 0
    readonly property real systemLevel: capture ? capture.systemLevel : 0

    // The pane's foot is left to the window's banner (a refused start says why there), up to three
    // lines of it: the hero is centred above, so that its stop button lies clear of the banner and
    // stays where it is when one comes.
    readonly property real footRoom: 112

    Column {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -hero.footRoom / 2
        spacing: Theme.spacingLarge
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 220; height: 220
            Rectangle { anchors.centerIn: parent; width: 220; height: 220; radius: 110; color: Theme.alpha(Theme.recording, 0.15) }
            Rectangle {
                objectName: "middleRing"
                anchors.centerIn: parent
                width: 160; height: 160; radius: 80
                color: Theme.alpha(Theme.recording, 0.25)
                scale: 1 + 0.6 * hero.micLevel
                Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
            }
            Rectangle {
                anchors.centerIn: parent
                width: 110; height: 110; radius: 55
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.lighter(Theme.recording, 1.15) }
                    GradientStop { position: 1; color: Theme.recording }
                }
                Symbol { anchors.centerIn: parent; name: "waveform"; size: 36; color: "white" }
            }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            Text {
                objectName: "heroClock"
                anchors.horizontalCenter: parent.horizontalCenter
                text: Format.elapsed(hero.capture ? hero.capture.elapsed : 0)
                font.pixelSize: 56
                font.weight: Font.Light
                font.family: "DejaVu Sans Mono"
                color: Theme.primaryText
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                objectName: "heroPrivacyLine"
                text: hero.privacy ? hero.privacy.recordingLine : ""
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.secondaryText
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Theme.spacingLarge
            LevelMeter { objectName: "micMeter"; width: 168; label: "Mic"; level: hero.micLevel; color: Theme.accent }
            LevelMeter { objectName: "systemMeter"; width: 168; label: "System"; level: hero.systemLevel; color: Theme.systemBlue }
        }
        Item { width: 1; height: 1 }
        Rectangle {
            objectName: "heroStopButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: stopRow.implicitWidth + 2 * 28
            height: stopRow.implicitHeight + 2 * 14
            radius: height / 2
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.lighter(Theme.recording, 1.15) }
                GradientStop { position: 1; color: Theme.recording }
            }
            Row {
                id: stopRow
                anchors.centerIn: parent
                spacing: 8
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "stop.fill"; size: 14; color: "white" }
                Text { text: "Aufnahme stoppen"; font.pixelSize: 14; font.weight: Font.DemiBold; color: "white" }
            }
            // A stop only, on the view model that runs the recording.
            MouseArea {
                anchors.fill: parent
                onClicked: hero.running.pressStop("window", "Aufnahme stoppen")
            }
        }
    }
}
