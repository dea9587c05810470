import QtQuick
import Parlora.Ui

// Play/pause, position, a clickable track and the length of the meeting's recording.
Row {
    id: bar
    required property var detail
    spacing: 8
    Rectangle {
        objectName: "playButton"
        width: 32; height: 32; radius: 16
        anchors.verticalCenter: parent.verticalCenter
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.lighter(Theme.accent, 1.15) }
            GradientStop { position: 1; color: Theme.accent }
        }
        Symbol { anchors.centerIn: parent; name: bar.detail.player.isPlaying ? "pause.fill" : "play.fill"; size: 13; color: "white" }
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: bar.detail.togglePlayback() }
    }
    Text {
        objectName: "playerPosition"
        width: 44
        anchors.verticalCenter: parent.verticalCenter
        text: bar.detail.positionText
        color: Theme.secondaryText
        font.pixelSize: 11
        font.family: "monospace"
    }
    Item {
        id: track
        objectName: "progressTrack"
        width: bar.width - 32 - 88 - 3 * bar.spacing
        height: 12
        anchors.verticalCenter: parent.verticalCenter
        Rectangle { width: parent.width; height: 4; radius: 2; anchors.verticalCenter: parent.verticalCenter; color: Qt.rgba(1, 1, 1, 0.08) }
        Rectangle { width: parent.width * bar.detail.progress; height: 4; radius: 2; anchors.verticalCenter: parent.verticalCenter; color: Theme.accent }
        MouseArea { anchors.fill: parent; onClicked: (mouse) => bar.detail.seek(mouse.x, track.width) }
    }
    Text {
        width: 44
        horizontalAlignment: Text.AlignRight
        anchors.verticalCenter: parent.verticalCenter
        text: bar.detail.playerDurationText
        color: Theme.secondaryText
        font.pixelSize: 11
        font.family: "monospace"
    }
}
