import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The live agent's panel: its state, the recorded meeting's questions newest first (the agent's
// and the user's own, answered ones struck through) and a field for an own question.
Item {
    id: view
    required property var viewModel
    required property string meetingID
    signal close()
    // The agent's state, bound to the agent itself so the badge follows every change of its phase.
    property int phase: view.viewModel && view.viewModel.agent ? view.viewModel.agent.phase : 0
    property var nextTickAt: view.viewModel && view.viewModel.agent ? view.viewModel.agent.nextTickAt : undefined
    width: 340
    height: 380

    // The meeting's questions newest first; equal times keep their stored order.
    property var questions: []
    function refresh() {
        const meeting = view.viewModel ? view.viewModel.meeting(view.meetingID) : ({})
        const list = (meeting.agentQuestions || []).map((q, i) => ({ q: q, i: i }))
        list.sort((a, b) => {
            const ta = new Date(a.q.timestamp).getTime(), tb = new Date(b.q.timestamp).getTime()
            return ta !== tb ? tb - ta : a.i - b.i
        })
        view.questions = list.map(e => e.q)
    }
    Component.onCompleted: refresh()
    Connections {
        target: view.viewModel
        function onMeetingsChanged() { view.refresh() }
    }

    function submitQuestion() {
        const text = field.text.trim()
        if (text.length === 0)
            return
        view.viewModel.addUserQuestion(view.meetingID, text)
        field.text = ""
    }

    PanelChrome { anchors.fill: parent }

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Item {
            width: parent.width
            height: 18
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "brain.head.profile"; size: 13; color: Theme.accent; gradient: true }
                SectionLabel { anchors.verticalCenter: parent.verticalCenter; text: "LIVE AGENT"; color: Qt.rgba(1, 1, 1, 0.6) }
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                AgentPhaseBadge {
                    objectName: "phaseBadge"
                    anchors.verticalCenter: parent.verticalCenter
                    phase: view.phase
                    nextTickAt: view.nextTickAt
                }
                PanelCloseButton {
                    objectName: "overlayClose"
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: view.close()
                }
            }
        }

        Flickable {
            id: scroller
            objectName: "questionList"
            width: parent.width
            height: Math.max(160, parent.height - 18 - 30 - 2 * parent.spacing)
            clip: true
            contentHeight: questionColumn.implicitHeight
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            Column {
                id: questionColumn
                width: scroller.width
                spacing: 6

                Column {
                    objectName: "emptyState"
                    visible: view.questions.length === 0
                    width: parent.width
                    topPadding: 24
                    bottomPadding: 24
                    spacing: 8
                    Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "questionmark.bubble"; size: 24; color: Theme.accent; gradient: true }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: "Der Agent analysiert das Gespräch …"
                        font.pixelSize: 11
                        color: Qt.rgba(1, 1, 1, 0.6)
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Erste Frage nach ~1 Minute."
                        font.pixelSize: 10
                        color: Qt.rgba(1, 1, 1, 0.4)
                    }
                }

                Repeater {
                    objectName: "questionRows"
                    model: view.questions
                    delegate: Rectangle {
                        id: row
                        required property var modelData
                        required property int index
                        objectName: "question-" + index
                        width: questionColumn.width
                        height: rowContent.implicitHeight + 16
                        radius: 6
                        color: Qt.rgba(1, 1, 1, 0.04)
                        Row {
                            id: rowContent
                            x: 8; y: 8
                            width: parent.width - 16
                            spacing: 6
                            Symbol {
                                y: 3
                                name: row.modelData.source === "auto" ? "sparkles" : "person.fill"
                                size: 9
                                color: row.modelData.source === "auto" ? Theme.accent : Qt.rgba(1, 1, 1, 0.6)
                            }
                            Text {
                                width: parent.width - 9 - 12 - 2 * parent.spacing
                                text: row.modelData.text
                                wrapMode: Text.WordWrap
                                font.pixelSize: 12
                                font.strikeout: row.modelData.answered
                                lineHeightMode: Text.FixedHeight
                                lineHeight: 17
                                color: row.modelData.answered ? Qt.rgba(1, 1, 1, 0.6) : "white"
                            }
                            Symbol {
                                objectName: "answered-" + row.index
                                name: row.modelData.answered ? "checkmark.circle.fill" : "circle"
                                size: 12
                                color: row.modelData.answered ? Theme.systemGreen : Qt.rgba(1, 1, 1, 0.6)
                                MouseArea {
                                    anchors.fill: parent
                                    anchors.margins: -4
                                    onClicked: view.viewModel.toggleQuestionAnswered(view.meetingID, row.modelData.id)
                                }
                            }
                        }
                    }
                }
            }
        }

        Row {
            width: parent.width
            height: 30
            spacing: 6
            Rectangle {
                width: parent.width - 24 - parent.spacing
                height: 28
                anchors.verticalCenter: parent.verticalCenter
                radius: 6
                color: Qt.rgba(1, 1, 1, 0.04)
                TextField {
                    id: field
                    objectName: "questionField"
                    anchors.fill: parent
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 6
                    bottomPadding: 6
                    background: null
                    font.pixelSize: 12
                    color: "white"
                    placeholderText: "Eigene Frage …"
                    placeholderTextColor: Qt.rgba(1, 1, 1, 0.35)
                    onAccepted: view.submitQuestion()
                }
            }
            // Disabled while the draft is blank: it takes no click and is drawn dimmed.
            AbstractButton {
                objectName: "addQuestion"
                width: 24; height: 24
                anchors.verticalCenter: parent.verticalCenter
                enabled: field.text.replace(/^[ \t]+|[ \t]+$/g, "").length > 0
                focusPolicy: Qt.NoFocus
                opacity: enabled ? 1 : 0.4
                background: Rectangle {
                    radius: 12
                    gradient: Gradient {
                        GradientStop { position: 0; color: Qt.lighter(Theme.accent, 1.2) }
                        GradientStop { position: 1; color: Theme.accent }
                    }
                }
                contentItem: Item {
                    Symbol { anchors.centerIn: parent; name: "plus"; size: 11; color: "white" }
                }
                onClicked: view.submitQuestion()
            }
        }
    }
}
