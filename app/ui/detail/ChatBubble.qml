import QtQuick
import Parlora.Ui

// One chat message: answers on the left with the model's avatar, questions on the right.
// Its height follows from bindings alone, with no positioner inside: a positioner reports its size
// only at its next layout, and the conversation and the page below it would be laid out meanwhile
// with a bubble as tall as one word a line.
Item {
    id: bubble
    property bool assistant: true
    property string text
    property bool isStreaming: false
    // Where the answer comes from (PrivacyNote.streamingMark).
    property string streamingMark
    implicitHeight: Math.max(24, card.height + (mark.visible ? 4 + mark.implicitHeight : 0))
    Rectangle {
        id: avatar
        width: 24; height: 24; radius: 12
        x: bubble.assistant ? 0 : bubble.width - 24
        color: bubble.assistant ? Theme.accent : Theme.systemGrey
        Symbol { anchors.centerIn: parent; name: bubble.assistant ? "sparkles" : "person.fill"; size: 12; color: "white" }
    }
    Text { id: probe; visible: false; text: bubble.text; font.pixelSize: 13 }
    Rectangle {
        id: card
        readonly property real maxWidth: bubble.width - 24 - 8 - 60
        x: bubble.assistant ? 32 : bubble.width - 32 - width
        width: Math.max(0, Math.min(maxWidth, probe.implicitWidth + 21))
        height: message.implicitHeight + 14
        radius: 10
        color: bubble.assistant ? Theme.ultraThinMaterial : Theme.alpha(Theme.accent, 0.18)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.06)
        TextEdit {
            id: message
            x: 10; y: 7
            width: Math.max(0, card.width - 20)
            text: bubble.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: bubble.assistant ? Theme.primaryText : Theme.accent
            font.pixelSize: 13
        }
    }
    Text {
        id: mark
        objectName: "streamingMark"
        visible: bubble.isStreaming
        x: card.x
        y: card.height + 4
        text: bubble.streamingMark
        color: Theme.systemGreen
        font.pixelSize: 9
        font.weight: Font.DemiBold
    }
}
