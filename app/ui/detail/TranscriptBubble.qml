import QtQuick
import Parlora.Ui

// One transcript segment: the speaker's dot and line, name, time, source and the text; tinted
// while the player is inside it, marked yellow when a highlight falls on it.
Item {
    id: bubble
    property var segment: ({})
    property bool isPlaying: false
    property bool isHighlighted: false
    signal tapped()
    signal menuRequested(real x, real y)
    readonly property bool padded: isPlaying || isHighlighted
    implicitHeight: body.implicitHeight + (padded ? 16 : 0)

    function deselect() { textEdit.deselect() }

    Rectangle {
        anchors.fill: parent
        visible: bubble.padded
        radius: 10
        color: bubble.isHighlighted ? "transparent" : Theme.alpha(bubble.segment.color || "grey", 0.08)
        gradient: bubble.isHighlighted ? highlightGradient : null
        border.width: 1
        border.color: bubble.isHighlighted ? Qt.rgba(1, 0.8, 0, 0.4) : "transparent"
        Gradient {
            id: highlightGradient
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Qt.rgba(1, 0.8, 0, 0.18) }
            GradientStop { position: 1; color: Qt.rgba(1, 0.8, 0, 0.06) }
        }
        Rectangle { visible: bubble.isHighlighted; width: 3; height: parent.height; radius: 2; color: "#ffcc00" }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        cursorShape: Qt.PointingHandCursor
        onClicked: (mouse) => {
            if (mouse.button === Qt.RightButton)
                bubble.menuRequested(mouse.x, mouse.y)
            else
                bubble.tapped()
        }
    }
    Row {
        id: body
        x: bubble.padded ? 10 : 0
        y: bubble.padded ? 8 : 0
        width: bubble.width - 2 * x
        spacing: Theme.spacingMedium
        Column {
            width: 14
            spacing: 4
            Rectangle { width: 10; height: 10; radius: 5; color: bubble.segment.color || "grey"; anchors.horizontalCenter: parent.horizontalCenter }
            Rectangle { width: 1.5; height: Math.max(0, textColumn.height - 14); color: Theme.alpha(bubble.segment.color || "grey", 0.2); anchors.horizontalCenter: parent.horizontalCenter }
        }
        Column {
            id: textColumn
            width: body.width - 14 - Theme.spacingMedium
            spacing: 4
            Row {
                spacing: 6
                Text { visible: (bubble.segment.displayName || "") !== ""; text: bubble.segment.displayName || ""; color: bubble.segment.color || "grey"; font.pixelSize: 12; font.weight: Font.DemiBold }
                Text { text: bubble.segment.timeText || ""; color: Theme.secondaryText; font.pixelSize: 11; font.weight: Font.Medium; font.family: "monospace" }
                Symbol { visible: bubble.segment.isMic === true; name: "mic.fill"; size: 9; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
                Symbol { objectName: "playingMark"; visible: bubble.isPlaying; name: "speaker.wave.2.fill"; size: 9; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
                Symbol { visible: bubble.isHighlighted; name: "bookmark.fill"; size: 9; color: "#ffcc00"; anchors.verticalCenter: parent.verticalCenter }
            }
            TextEdit {
                id: textEdit
                width: parent.width
                text: bubble.segment.text || ""
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Theme.primaryText
                font.pixelSize: 14
            }
        }
    }
}
