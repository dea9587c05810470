import QtQuick
import QtQuick.Controls
import Parlora.Ui

// Questions about the meeting and the language model's answers, the answer in progress streaming
// into its own bubble.
Column {
    id: chat
    required property var detail
    property alias draft: field.text
    // The field and its send button, for the page to keep in sight.
    readonly property alias input: questionRow
    spacing: Theme.spacingMedium
    readonly property bool empty: detail.chatMessages.length === 0 && !detail.showStreamingBubble
    // The conversation, and the invitation in its place before the first question, take one height:
    // a card that grew with each answer pushed the field the person types into down, under a banner
    // over the window's foot, and moved what lay under the pointer.
    readonly property real conversationHeight: 360

    Item {
        objectName: "chatInvitation"
        visible: chat.empty
        width: chat.width
        height: chat.conversationHeight
        Column {
            anchors.centerIn: parent
            width: parent.width
            spacing: 8
            Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "message.badge.waveform.fill"; size: 32; color: Theme.accent; gradient: true }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Frag das Meeting"; color: Theme.primaryText; font.pixelSize: 14; font.weight: Font.DemiBold }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(420, chat.width)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Stell Fragen wie „Was wurde zu Budget gesagt?“ oder „Welche Action Items hat Anna?“ — Antworten basieren ausschließlich auf dem Transkript."
                color: Theme.secondaryText; font.pixelSize: 12
            }
        }
    }
    // All messages are built, in a column: a conversation is short, and a list that builds only the
    // bubbles in sight, whose height follows its content, kept building and dropping them without end
    // once the conversation outgrew it. The answer in progress has a bubble of its own, so that its
    // pieces leave the stored ones as they are.
    Flickable {
        id: conversation
        objectName: "chatConversation"
        visible: !chat.empty
        width: chat.width
        height: chat.conversationHeight
        contentWidth: width
        contentHeight: bubbles.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
        // The end stays in sight from a new message on, as the answer grows, until the user scrolls.
        property bool followsEnd: false
        function showEnd() {
            followsEnd = true
            placeEnd()
        }
        function placeEnd() {
            if (followsEnd)
                contentY = Math.max(0, contentHeight - height)
        }
        onContentHeightChanged: placeEnd()
        onHeightChanged: placeEnd()
        onMovementStarted: followsEnd = false
        Column {
            id: bubbles
            width: conversation.width - 12
            spacing: Theme.spacingSmall
            Repeater {
                model: chat.detail.chatMessages
                ChatBubble {
                    required property var modelData
                    width: bubbles.width
                    assistant: modelData.assistant
                    text: modelData.text
                }
            }
            ChatBubble {
                objectName: "chatStreamingBubble"
                visible: chat.detail.showStreamingBubble
                width: bubbles.width
                assistant: true
                text: chat.detail.streamingText
                isStreaming: true
                streamingMark: chat.detail.services ? chat.detail.services.privacy.streamingMark : ""
                onTextChanged: if (visible) conversation.showEnd()
            }
        }
    }
    // An existing conversation opens at its top; a new message, and each piece of an answer, is
    // scrolled to.
    readonly property int messageCount: detail.chatMessages.length
    onMessageCountChanged: if (messageCount > 0) conversation.showEnd()
    Row {
        id: questionRow
        width: chat.width
        spacing: 6
        TextArea {
            id: field
            objectName: "chatField"
            width: chat.width - 32 - 6
            height: Math.min(implicitHeight, 4 * 17 + 16)
            wrapMode: TextEdit.Wrap
            placeholderText: "Frag das Meeting … z.B. „Was hat Torben zu Budget gesagt?“"
            placeholderTextColor: Theme.secondaryText
            color: Theme.primaryText
            leftPadding: 10; rightPadding: 10; topPadding: 8; bottomPadding: 8
            background: Rectangle { radius: 8; color: Qt.rgba(1, 1, 1, 0.04); border.width: 1; border.color: Qt.rgba(1, 1, 1, 0.08) }
            Keys.onReturnPressed: (event) => {
                if (event.modifiers & Qt.ShiftModifier) { event.accepted = false; return }
                chat.send()
            }
            Keys.onEnterPressed: chat.send()
        }
        Rectangle {
            id: sendButton
            objectName: "chatSend"
            readonly property bool enabledNow: chat.detail.chatSendEnabled(field.text)
            width: 32; height: 32; radius: 16
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.accent
            opacity: enabledNow ? 1 : 0.4
            Symbol { anchors.centerIn: parent; name: chat.detail.chatThinking ? "arrow.triangle.2.circlepath" : "arrow.up"; size: 13; color: "white" }
            MouseArea { anchors.fill: parent; enabled: sendButton.enabledNow; onClicked: chat.send() }
        }
    }
    function send() {
        if (detail.sendChat(field.text))
            field.text = ""
    }
}
