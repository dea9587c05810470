import QtQuick
import Parlora.Ui

// The tray panel: start a recording of the panel's own view model, or show and end the program's
// running recording wherever it was started (the window, a hot key, the calendar, the tray); the
// three most recent meetings, and the way back to the window or out of the program. It shows its own
// consent reminder. A recent meeting's row opens that meeting in the main window.
Item {
    id: panel
    objectName: "menuBarView"
    required property var viewModel // the panel's own, not the main window's
    required property var services
    signal openRequested()
    signal quitRequested()
    signal meetingChosen(string meetingID)

    // How many recent meetings it lists, three at most. The tray's window keeps the number it had when
    // it opened (holdRecentRows) while it is open, so a start that adds a meeting does not make it grow
    // under the pointer; the new meeting takes the first row.
    property int recentRows: 3
    function holdRecentRows() { recentRows = Math.min(3, recentModel.recentMeetings.length) }
    readonly property var recent: recentModel.recentMeetings.slice(0, recentRows)
    // The program's one recording, also when another view model runs it.
    readonly property var running: viewModel.recordings
    readonly property bool recording: toggle.offersStop
    // While its consent reminder is shown, the panel makes room for it.
    width: viewModel.pendingDisclosure ? reminder.width : 280
    implicitHeight: viewModel.pendingDisclosure ? reminder.implicitHeight : column.implicitHeight + 2 * Theme.spacingMedium

    HomeModel { id: recentModel; viewModel: panel.viewModel; services: panel.services }

    Rectangle { anchors.fill: parent; color: Theme.regularMaterial; radius: Theme.radiusSmall }
    Column {
        id: column
        visible: !panel.viewModel.pendingDisclosure
        x: Theme.spacingMedium
        y: Theme.spacingMedium
        width: panel.width - 2 * Theme.spacingMedium
        spacing: Theme.spacingMedium
        Row {
            spacing: 8
            Rectangle {
                width: 22; height: 22; radius: 11
                gradient: Gradient {
                    GradientStop { position: 0; color: Theme.accent }
                    GradientStop { position: 1; color: Theme.alpha(Theme.accent, 0.6) }
                }
                Symbol { anchors.centerIn: parent; name: "waveform"; size: 11; color: "white" }
            }
            Text { anchors.verticalCenter: parent.verticalCenter; text: "Parlora"; font.pixelSize: 14; font.bold: true; color: Theme.primaryText }
        }
        Rectangle {
            id: toggleButton
            objectName: "trayRecordToggle"
            width: parent.width
            height: 22 + 16
            radius: 10
            color: Theme.alpha(Theme.quaternaryFill, 0.4)
            Row {
                anchors.verticalCenter: parent.verticalCenter
                x: 8
                spacing: 8
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 22; height: 22; radius: 11
                    color: panel.recording ? Theme.recording : Theme.accent
                    Symbol { anchors.centerIn: parent; name: panel.recording ? "stop.fill" : "record.circle.fill"; size: 11; color: "white" }
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    // The label's room: the button's width without the circle and the insets.
                    readonly property real room: toggleButton.width - 8 - 22 - 8 - 8
                    Text {
                        objectName: "trayRecordText"
                        // A notice that does not hold in the label's line takes a second one.
                        width: Math.min(implicitWidth, parent.room)
                        wrapMode: Text.WordWrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        text: toggle.notice !== "" ? toggle.notice : panel.recording ? "Aufnahme beenden" : "Aufnahme starten"
                        font.pixelSize: toggle.notice !== "" ? 12 : 13
                        font.weight: Font.DemiBold
                        color: Theme.primaryText
                    }
                    // The running recording, wherever it was started, under the stop that ends it: in
                    // the button's own height, so the panel keeps its size and place when a recording
                    // starts or stops while it is open.
                    Item {
                        objectName: "trayRunningRecording"
                        visible: panel.recording
                        width: parent.room
                        height: runningTitle.implicitHeight
                        Text {
                            id: runningTitle
                            objectName: "trayRunningTitle"
                            anchors.left: parent.left
                            anchors.right: runningTime.left
                            anchors.rightMargin: 8
                            text: panel.running.title
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 11
                            color: Theme.secondaryText
                        }
                        Text {
                            id: runningTime
                            objectName: "trayRunningTime"
                            anchors.right: parent.right
                            text: Format.elapsed(panel.running.elapsed)
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            font.family: "monospace"
                            color: Theme.recording
                        }
                    }
                }
            }
            // Does what it showed when pressed (see RecordToggle): "Aufnahme beenden" ends the running
            // recording wherever it runs; "Aufnahme starten" starts one of the panel's own.
            RecordToggle { id: toggle; viewModel: panel.viewModel; surface: toggleButton; road: "tray panel" }
            MouseArea {
                anchors.fill: parent
                onPressed: toggle.press()
                onReleased: toggle.release(containsMouse)
                onCanceled: toggle.cancel()
            }
        }
        // The meetings' folder has not been read yet: said where the recent meetings go.
        Text {
            objectName: "trayMeetingsFolderNote"
            visible: text !== ""
            width: parent.width
            text: panel.viewModel.meetingsFolderNote
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: Theme.secondaryText
        }
        Column {
            objectName: "trayRecent"
            visible: panel.recent.length > 0
            width: parent.width
            spacing: 6
            SectionLabel { text: "Zuletzt" }
            Repeater {
                model: panel.recent
                Item {
                    id: recentRow
                    required property var modelData
                    required property int index
                    objectName: "trayRecent-" + index
                    width: parent.width
                    height: recentTitle.implicitHeight + 4
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: -2
                        radius: 4
                        color: Theme.alpha(Theme.accent, 0.15)
                        visible: recentHover.containsMouse
                    }
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                        spacing: 8
                        // The meeting's state as its status pill colours it: green only once it is done.
                        Rectangle {
                            objectName: "trayRecentDot-" + recentRow.index
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6; height: 6; radius: 3
                            color: recentRow.modelData.tone === "recording" ? Theme.recording
                                 : recentRow.modelData.tone === "busy" ? Theme.systemOrange
                                 : recentRow.modelData.tone === "done" ? Theme.systemGreen : Theme.systemGrey
                        }
                        Text {
                            id: recentTitle
                            width: parent.width - 14
                            text: recentRow.modelData.title
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 12
                            color: Theme.primaryText
                        }
                    }
                    MouseArea {
                        id: recentHover
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: panel.meetingChosen(recentRow.modelData.id)
                    }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Theme.alpha(Theme.divider, 0.3 / 0.15) }
        Item {
            width: parent.width
            height: openText.implicitHeight
            Text {
                id: openText
                objectName: "trayOpen"
                text: "Öffnen"
                font.pixelSize: 11
                color: Theme.accent
                MouseArea { anchors.fill: parent; onClicked: panel.openRequested() }
            }
            Text {
                objectName: "trayQuit"
                anchors.right: parent.right
                text: "Beenden"
                font.pixelSize: 11
                color: Theme.secondaryText
                MouseArea { anchors.fill: parent; onClicked: panel.quitRequested() }
            }
        }
    }

    // Its own consent reminder, in place of the panel's content.
    Loader {
        id: reminder
        width: 540
        anchors.top: parent.top
        active: panel.viewModel.pendingDisclosure
        sourceComponent: DisclosureReminderView {
            services: panel.services
            onProceed: (how) => panel.viewModel.pressDisclosure(true, "tray panel's consent reminder" + how)
            onCancel: (how) => panel.viewModel.pressDisclosure(false, "tray panel's consent reminder" + how)
        }
    }
}
