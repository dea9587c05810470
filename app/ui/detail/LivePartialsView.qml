import QtQuick
import Parlora.Ui

// The live transcript while this meeting is being recorded, and after the stop until the final
// transcript replaces its lines.
Column {
    id: live
    // The lines, a model that inserts new lines and keeps those shown.
    property var segments: null
    // False once the recording has stopped: the lines stay, the "LIVE" mark and the model's notice go.
    property bool recording: true
    // {kind, text}: "listening" only while a speech model is loaded; "loading", "waiting" or "failed" else.
    property var notice: ({ kind: "listening", text: "Höre zu… die ersten Sätze erscheinen nach ~5 Sekunden." })
    spacing: Theme.spacingMedium
    Item {
        width: live.width
        height: 20
        Row {
            spacing: 8
            anchors.verticalCenter: parent.verticalCenter
            Symbol { name: "waveform.badge.mic"; size: 13; color: Theme.recording; gradient: true; anchors.verticalCenter: parent.verticalCenter }
            SectionLabel { text: "Live-Transkript"; anchors.verticalCenter: parent.verticalCenter }
        }
        Row {
            objectName: "liveBadge"
            visible: live.recording
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Rectangle { width: 6; height: 6; radius: 3; color: Theme.recording; anchors.verticalCenter: parent.verticalCenter }
            Text { text: "LIVE"; color: Theme.recording; font.pixelSize: 10; font.bold: true }
        }
    }
    GlassCard {
        width: live.width
        Column {
            width: live.width - 2 * Theme.spacingMedium
            spacing: 16
            Item {
                id: noticeRow
                objectName: "liveNotice"
                readonly property bool failed: live.notice.kind === "failed"
                visible: live.recording && (lines.count === 0 || live.notice.kind !== "listening")
                width: parent.width
                height: visible ? Math.max(16, noticeText.implicitHeight) : 0
                ArcSpinner {
                    objectName: "liveNoticeBusy"
                    arcName: "liveNoticeBusyArc"
                    visible: !noticeRow.failed
                    running: noticeRow.visible && visible
                    size: 16
                    lineWidth: 2
                }
                Symbol { visible: noticeRow.failed; y: 1; name: "exclamationmark.triangle.fill"; size: 14; color: Theme.systemOrange }
                // Selectable: a failure's last lines are a command to copy into a terminal.
                TextEdit {
                    id: noticeText
                    objectName: "liveNoticeText"
                    x: 24
                    width: parent.width - x
                    text: live.notice.text
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: Theme.secondaryText
                    font.pixelSize: 12
                    selectionColor: Theme.alpha(Theme.accent, 0.5)
                }
            }
            Repeater {
                id: lines
                objectName: "liveLines"
                model: live.segments
                Item {
                    required property var line
                    width: parent.width
                    height: body.implicitHeight + (line.isHighlighted ? 12 : 0)
                    Rectangle {
                        anchors.fill: parent
                        visible: line.isHighlighted
                        radius: 10
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: Qt.rgba(1, 0.8, 0, 0.18) }
                            GradientStop { position: 1; color: Qt.rgba(1, 0.8, 0, 0.05) }
                        }
                        Rectangle { width: 3; height: parent.height; radius: 2; color: "#ffcc00" }
                    }
                    Row {
                        id: body
                        x: line.isHighlighted ? 10 : 0
                        y: line.isHighlighted ? 6 : 0
                        width: parent.width - 2 * x
                        spacing: 16
                        Column {
                            width: 14
                            spacing: 4
                            Rectangle { width: 8; height: 8; radius: 4; color: line.color; anchors.horizontalCenter: parent.horizontalCenter }
                            Rectangle { width: 1.5; height: Math.max(0, liveText.height - 4); color: Theme.alpha(line.color, 0.2); anchors.horizontalCenter: parent.horizontalCenter }
                        }
                        Column {
                            width: parent.width - 30
                            spacing: 4
                            Row {
                                spacing: 6
                                Text { text: line.label; color: line.color; font.pixelSize: 12; font.weight: Font.DemiBold }
                                Text { text: line.timeText; color: Theme.secondaryText; font.pixelSize: 11; font.family: "monospace" }
                                Symbol { name: line.isMic ? "mic.fill" : "speaker.wave.2.fill"; size: 9; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
                                Symbol { visible: line.isHighlighted; name: "bookmark.fill"; size: 9; color: "#ffcc00"; anchors.verticalCenter: parent.verticalCenter }
                            }
                            TextEdit {
                                id: liveText
                                width: parent.width
                                text: line.text
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                color: Theme.primaryText
                                font.pixelSize: 14
                            }
                        }
                    }
                }
            }
        }
    }
}
