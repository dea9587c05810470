import QtQuick
import Parlora.Ui

// No transcript yet, or audio without a transcript and a way to transcribe it again, or a meeting
// that failed before anything of it was recorded, or none of whose recorded files can be read (a
// retry only where a gone file may come back), or a recording that a run of the program left
// unfinished, which the recovery at the start takes up.
Column {
    id: empty
    property bool hasAudio: false
    property bool offersRetry: false
    property bool nothingRecorded: false
    // The meeting's file says it records while nothing records it.
    property bool interrupted: false
    // What is wrong with each recorded file when none can be read, as a sentence; empty otherwise.
    property string unreadableText: ""
    // The recorded files are still being looked at (a slow or hanging folder): nothing is said of them yet.
    property bool filesPending: false
    property string modelName: "Base"
    signal retry()
    spacing: Theme.spacingMedium
    topPadding: Theme.spacingLarge
    bottomPadding: Theme.spacingLarge
    readonly property bool failedForm: offersRetry
    readonly property bool unreadableForm: unreadableText !== ""
    Symbol {
        anchors.horizontalCenter: parent.horizontalCenter
        name: empty.interrupted ? "arrow.triangle.2.circlepath"
            : empty.unreadableForm ? "exclamationmark.triangle.fill"
            : empty.failedForm ? "exclamationmark.arrow.triangle.2.circlepath"
            : empty.nothingRecorded ? "mic.slash" : "waveform"
        size: 32
        color: empty.failedForm || empty.unreadableForm ? Theme.systemOrange : Theme.secondaryText
        gradient: empty.failedForm || empty.unreadableForm
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        objectName: "emptyStateTitle"
        text: empty.interrupted ? "Aufnahme unterbrochen"
            : empty.unreadableForm ? "Audio nicht lesbar"
            : empty.failedForm ? "Audio da, aber kein Transkript"
            : empty.nothingRecorded ? "Keine Aufnahme" : "Kein Transkript"
        color: Theme.primaryText; font.pixelSize: 14; font.weight: Font.DemiBold
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(420, empty.width)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        objectName: "emptyStateText"
        text: empty.interrupted
              ? "Parlora wurde beendet, während diese Aufnahme lief. Beim Start übernimmt Parlora, was von ihr gespeichert ist, und verarbeitet es."
              : empty.unreadableForm
              ? empty.unreadableText
              : empty.failedForm
                ? "Whisper konnte das Audio nicht transkribieren. Häufige Ursachen: Modell wurde noch nicht geladen, Stille im Audio, oder ein Fehler beim ersten Versuch."
                : empty.nothingRecorded
                  ? "Von diesem Meeting ist kein Audio gespeichert, daher gibt es nichts zu transkribieren."
                  : empty.filesPending ? "Die Audiodateien werden gelesen…"
                  : "Wird nach der Aufnahme automatisch erstellt."
        color: Theme.secondaryText; font.pixelSize: 12
    }
    Row {
        visible: empty.failedForm
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Theme.spacingSmall
        Rectangle {
            objectName: "retranscribe"
            width: retryRow.implicitWidth + 28; height: retryRow.implicitHeight + 16; radius: height / 2
            color: Theme.accent
            Row {
                id: retryRow
                anchors.centerIn: parent
                spacing: 4
                Symbol { name: "arrow.clockwise"; size: 12; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                Text { text: "Erneut transkribieren"; color: "white"; font.pixelSize: 12; font.weight: Font.DemiBold }
            }
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: empty.retry() }
        }
        Text { text: "Modell: " + empty.modelName; color: Theme.secondaryText; font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter }
    }
}
