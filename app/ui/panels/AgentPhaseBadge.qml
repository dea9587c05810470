import QtQuick
import Parlora.Ui

// The live agent's state: a coloured dot (breathing while a question is generated), the phase's
// name and, while listening, when the next question is due.
Row {
    id: badge
    // MeetingAgent.Phase: idle, warmingUp, listening, waitingForSpeech, generating, errored.
    required property int phase
    property var nextTickAt: undefined
    // The time the relative text is measured from; a clock tick refreshes it.
    property date now: new Date()
    spacing: 4

    readonly property var phaseColor: [Theme.systemGrey, "#ffd60a", Theme.systemGreen, "#ffd60a", Theme.accent, Theme.systemRed][phase] ?? Theme.systemGrey
    readonly property string label: ["inaktiv", "wärmt auf …", "hört zu", "wartet auf Sprache", "generiert Frage …", "Fehler — wiederholt"][phase] ?? ""
    readonly property bool hasNextTick: phase === 2 && nextTickAt instanceof Date && !isNaN(nextTickAt.getTime())

    // "in 2 Minuten", "in 30 Sekunden", "vor 1 Minute": the distance from now to the next request.
    function relative(target, from) {
        const seconds = Math.round((target.getTime() - from.getTime()) / 1000)
        const abs = Math.abs(seconds)
        let amount, unit
        if (abs < 60) { amount = abs; unit = amount === 1 ? "Sekunde" : "Sekunden" }
        else if (abs < 3600) { amount = Math.round(abs / 60); unit = amount === 1 ? "Minute" : "Minuten" }
        else { amount = Math.round(abs / 3600); unit = amount === 1 ? "Stunde" : "Stunden" }
        return (seconds >= 0 ? "in " : "vor ") + amount + " " + unit
    }

    Timer { interval: 1000; repeat: true; running: badge.hasNextTick; onTriggered: badge.now = new Date() }

    Rectangle {
        objectName: "phaseDot"
        anchors.verticalCenter: parent.verticalCenter
        width: 6; height: 6; radius: 3
        color: badge.phaseColor
        property real breath: 0
        scale: badge.phase === 4 ? 0.8 + 0.6 * breath : 1
        opacity: badge.phase === 4 ? 1 - 0.4 * breath : 1
        SequentialAnimation on breath {
            running: badge.phase === 4
            loops: Animation.Infinite
            NumberAnimation { from: 0; to: 1; duration: 700; easing.type: Easing.InOutQuad }
            NumberAnimation { from: 1; to: 0; duration: 700; easing.type: Easing.InOutQuad }
        }
    }
    Text {
        objectName: "phaseLabel"
        anchors.verticalCenter: parent.verticalCenter
        text: badge.label
        font.pixelSize: 9
        font.weight: Font.DemiBold
        color: Qt.rgba(1, 1, 1, 0.6)
    }
    Text {
        objectName: "nextTick"
        visible: badge.hasNextTick
        anchors.verticalCenter: parent.verticalCenter
        text: badge.hasNextTick ? "· nächste Frage " + badge.relative(badge.nextTickAt, badge.now) : ""
        font.pixelSize: 9
        color: Qt.rgba(1, 1, 1, 0.4)
    }
}
