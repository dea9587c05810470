import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The home screen: the hero with the big record button, the engines' status, the installer's
// banner, today's and tomorrow's events, the statistics, what Parlora does and the recent meetings.
Item {
    id: homeView
    objectName: "homeView"
    required property var viewModel
    required property var services
    property var calendar: null // authorized, todayEvents, tomorrowEvents
    property var status: null   // the system-status monitor: whisper, ollama, diarizer, …
    property var installer: services.installer
    signal jumpTo(int section)
    // The height a banner over the window's foot takes: the page ends as much lower.
    property real bannerRoom: 0

    property bool heroHover: false
    // The program's one recording, whichever view model runs it: a recording the tray started is
    // shown and stopped here as well.
    readonly property var running: viewModel.recordings
    readonly property bool recording: recordToggle.offersStop

    HomeModel {
        id: homeModel
        viewModel: homeView.viewModel
        services: homeView.services
    }

    function startStatus() { if (status && status.startMonitoring) status.startMonitoring() }
    Component.onCompleted: startStatus()
    Component.onDestruction: if (status && status.stopMonitoring) status.stopMonitoring()

    FootRoom { id: footRoom; page: flick; wanted: homeView.bannerRoom }
    Flickable {
        id: flick
        objectName: "homeScroll"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * Theme.spacingXLarge
        bottomMargin: footRoom.room
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: column
            width: Math.min(1100, flick.width - 2 * Theme.spacingXLarge)
            x: (flick.width - width) / 2
            y: Theme.spacingXLarge
            spacing: Theme.spacingXLarge

            // The hero.
            Column {
                width: parent.width
                topPadding: Theme.spacingXLarge
                bottomPadding: Theme.spacingXLarge
                spacing: Theme.spacingMedium
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(720, parent.width)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: "Deine persönliche Insights-Bibliothek — los geht's!"
                    font.pixelSize: 34
                    font.bold: true
                    color: Theme.accent
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    objectName: "homeSubtitle"
                    text: homeView.services.privacy.homeSubtitle
                    font.pixelSize: 14
                    color: Theme.secondaryText
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: Theme.spacingMedium
                    topPadding: Theme.spacingSmall
                    Rectangle {
                        id: recordButton
                        objectName: "homeRecordButton"
                        // Wider while it also shows the running time.
                        width: Math.max(220, recordRow.implicitWidth + 48); height: 48
                        radius: 14
                        scale: homeView.heroHover ? 1.02 : 1.0
                        Behavior on scale { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
                        readonly property color tint: homeView.recording ? Theme.recording : Theme.accent
                        gradient: Gradient {
                            GradientStop { position: 0; color: Qt.lighter(recordButton.tint, 1.12) }
                            GradientStop { position: 1; color: recordButton.tint }
                        }
                        Rectangle {
                            // The glow below, in the button's colour at 40 %.
                            z: -1
                            anchors.fill: parent
                            // Without blur the shadow is a soft, narrower band below.
                            anchors.topMargin: 6
                            anchors.bottomMargin: -6
                            anchors.leftMargin: 8
                            anchors.rightMargin: 8
                            radius: 14
                            color: Theme.alpha(recordButton.tint, 0.25)
                        }
                        Row {
                            id: recordRow
                            anchors.centerIn: parent
                            spacing: 8
                            Symbol { anchors.verticalCenter: parent.verticalCenter; name: homeView.recording ? "stop.fill" : "waveform.badge.mic"; size: 14; color: "white" }
                            Text { objectName: "homeRecordText"; anchors.verticalCenter: parent.verticalCenter; text: recordToggle.notice !== "" ? recordToggle.notice : homeView.recording ? "Aufnahme stoppen" : "Aufnahme starten"; font.pixelSize: 14; font.weight: Font.DemiBold; color: "white" }
                            Text {
                                objectName: "homeRecordElapsed"
                                visible: homeView.running.isRecording
                                anchors.verticalCenter: parent.verticalCenter
                                text: Format.elapsed(homeView.running.elapsed)
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                                font.family: "DejaVu Sans Mono"
                                color: Theme.alpha("white", 0.8)
                            }
                        }
                        // What it showed when pressed is what it does (see RecordToggle); a start it
                        // did not take keeps the home screen, where the button says why.
                        RecordToggle { id: recordToggle; viewModel: homeView.viewModel; surface: recordButton; road: "window" }
                        MouseArea {
                            anchors.fill: parent
                            hoverEnabled: true
                            onEntered: homeView.heroHover = true
                            onExited: homeView.heroHover = false
                            onPressed: recordToggle.press()
                            onReleased: {
                                if (recordToggle.release(containsMouse))
                                    Qt.callLater(() => homeView.jumpTo(Sections.Meetings))
                            }
                            onCanceled: recordToggle.cancel()
                        }
                    }
                    Rectangle {
                        objectName: "homeImportButton"
                        width: 160; height: 48
                        radius: 14
                        color: Theme.ultraThinMaterial
                        border.width: 1
                        border.color: Qt.rgba(1, 1, 1, 0.12)
                        Row {
                            anchors.centerIn: parent
                            spacing: 8
                            Symbol { anchors.verticalCenter: parent.verticalCenter; name: "square.and.arrow.down"; size: 14; color: Theme.primaryText }
                            Text { anchors.verticalCenter: parent.verticalCenter; text: "Importieren"; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.primaryText }
                        }
                        MouseArea { anchors.fill: parent; onClicked: homeView.jumpTo(Sections.ImportFiles) }
                    }
                }
            }

            // The engines.
            Row {
                id: bubbles
                width: parent.width
                spacing: Theme.spacingMedium
                readonly property real bubbleWidth: (width - 2 * spacing) / 3
                readonly property string whisper: homeView.status ? homeView.status.whisper : "standby"
                readonly property string ollama: homeView.status ? homeView.status.ollama : "off"
                readonly property string diarizer: homeView.status ? homeView.status.diarizer : "standby"
                readonly property string backend: homeView.status ? homeView.status.backend : "localOllama"
                StatusBubble {
                    objectName: "transcriptionBubble"
                    width: bubbles.bubbleWidth
                    title: "Transkription"
                    icon: "waveform"
                    color: Theme.systemBlue
                    state_: bubbles.whisper
                    subtitle: homeModel.transcriptionSubtitle(state_, homeView.status ? homeView.status.whisperLoadingModel : "",
                                                          homeView.status ? homeView.status.whisperProgress : 0,
                                                          homeView.status ? homeView.status.whisperError : "",
                                                          homeView.status ? homeView.status.whisperReceivedBytes : -1)
                    detail: state_ === "off" && homeView.status ? homeView.status.whisperError : ""
                    onTapped: if (homeView.status) homeView.status.warmTranscriptionModel()
                }
                StatusBubble {
                    objectName: "ollamaBubble"
                    width: bubbles.bubbleWidth
                    title: homeModel.languageModelTitle(bubbles.backend)
                    icon: "sparkles"
                    color: Theme.systemOrange
                    state_: bubbles.ollama
                    subtitle: homeModel.languageModelLine(bubbles.backend, state_, homeView.status ? homeView.status.ollamaModelsLoaded : 0,
                                                      homeView.status ? homeView.status.ollamaActiveTag : "",
                                                      homeView.status ? homeView.status.ollamaError : "")
                    detail: state_ === "off" && homeView.status ? homeView.status.ollamaError : ""
                    onTapped: {
                        if (state_ === "off")
                            homeView.jumpTo(Sections.Settings)
                        else if (homeView.status)
                            homeView.status.warmLanguageModel()
                    }
                }
                StatusBubble {
                    objectName: "speakerBubble"
                    width: bubbles.bubbleWidth
                    title: "Sprecher-Erkennung"
                    icon: "person.2.wave.2.fill"
                    color: Theme.systemPink
                    state_: bubbles.diarizer
                    subtitle: homeModel.speakerSubtitle(state_)
                    detail: state_ === "off" && homeView.status ? homeView.status.diarizerError : ""
                    onTapped: if (homeView.status) homeView.status.warmDiarizer()
                }
            }

            OllamaInstallBanner {
                width: parent.width
                // Only the local server is installed here.
                forLocalServer: homeView.services.privacy.isLocal
                // A server answering at the local address makes an earlier failure moot.
                serverAnswers: homeView.status !== null && homeView.status.backend === "localOllama"
                               && homeView.status.ollama === "ok"
                installer: homeView.installer
                home: homeModel
            }

            // The calendar, only with access to it.
            CollapsibleSection {
                objectName: "todaySection"
                visible: homeView.calendar !== null && homeView.calendar.authorized
                width: parent.width
                title: "Heute"
                count: homeView.calendar ? homeView.calendar.todayEvents.length : 0
                defaultExpanded: true
                storageKey: "homeSection.today"
                home: homeModel
                Text {
                    visible: homeView.calendar !== null && homeView.calendar.todayEvents.length === 0
                    topPadding: 6
                    bottomPadding: 6
                    text: "Keine Termine heute."
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
                Repeater {
                    model: homeView.calendar ? homeView.calendar.todayEvents.slice(0, 5) : []
                    EventCard {
                        required property var modelData
                        width: column.width
                        event: modelData
                        home: homeModel
                        onStart: {
                            homeView.viewModel.startRecordingTitled(modelData.title)
                            homeView.jumpTo(Sections.Meetings)
                        }
                    }
                }
            }
            CollapsibleSection {
                objectName: "tomorrowSection"
                visible: homeView.calendar !== null && homeView.calendar.authorized && homeView.calendar.tomorrowEvents.length > 0
                width: parent.width
                title: "Morgen"
                count: homeView.calendar ? homeView.calendar.tomorrowEvents.length : 0
                defaultExpanded: false
                storageKey: "homeSection.tomorrow"
                home: homeModel
                Repeater {
                    model: homeView.calendar ? homeView.calendar.tomorrowEvents.slice(0, 5) : []
                    EventCard {
                        required property var modelData
                        width: column.width
                        event: modelData
                        home: homeModel
                        onStart: {
                            homeView.viewModel.startRecordingTitled(modelData.title)
                            homeView.jumpTo(Sections.Meetings)
                        }
                    }
                }
            }

            // The statistics; none while the meetings' folder has not been read, which would count as none.
            Row {
                width: parent.width
                spacing: 16
                readonly property real cardWidth: (width - 2 * spacing) / 3
                readonly property bool counted: homeView.viewModel.meetingsFolderNote === ""
                StatCard { objectName: "statMeetings"; width: parent.cardWidth; value: parent.counted ? homeModel.meetingCountText : "–"; label: "Meetings"; systemImage: "waveform" }
                StatCard { objectName: "statWeek"; width: parent.cardWidth; value: parent.counted ? homeModel.weekHoursText : "–"; label: "Stunden diese Woche"; systemImage: "calendar" }
                StatCard { objectName: "statTotal"; width: parent.cardWidth; value: parent.counted ? homeModel.totalHoursText : "–"; label: "Gesamt-Stunden"; systemImage: "clock.fill" }
            }

            // What Parlora does.
            Column {
                width: parent.width
                spacing: 16
                SectionLabel { text: "Was Parlora kann" }
                Grid {
                    width: parent.width
                    columns: 2
                    columnSpacing: 16
                    rowSpacing: 16
                    readonly property real cellWidth: (width - columnSpacing) / 2
                    FeatureCard { width: parent.cellWidth; icon: "mic.fill"; color: Theme.accent; title: "Lokale Transkription"; detail: "Datenschutz-first — Whisper läuft direkt auf deinem Rechner. Auch offline." }
                    FeatureCard { width: parent.cellWidth; icon: "brain.head.profile"; color: Theme.systemOrange; title: "KI-Meeting-Assistent"; detail: "Zusammenfassungen, Action Items und Entscheidungen automatisch." }
                    FeatureCard { width: parent.cellWidth; icon: "person.2.wave.2.fill"; color: Theme.systemPink; title: "Sprecher-Erkennung"; detail: "Parlora trennt automatisch wer wann gesprochen hat." }
                    FeatureCard {
                        objectName: "privacyCard"
                        width: parent.cellWidth
                        icon: homeView.services.privacy.symbol
                        color: homeView.services.privacy.isLocal ? Theme.systemGreen : Theme.systemOrange
                        title: homeView.services.privacy.privacyTitle
                        detail: homeView.services.privacy.privacyDetail
                    }
                }
            }

            // The meetings' folder has not been read yet: the recent meetings say why they are not there.
            Text {
                objectName: "homeMeetingsFolderNote"
                visible: text !== ""
                width: parent.width
                text: homeView.viewModel.meetingsFolderNote
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.secondaryText
            }

            // The recent meetings.
            Column {
                objectName: "recentMeetings"
                visible: homeModel.recentMeetings.length > 0
                width: parent.width
                spacing: 16
                Item {
                    width: parent.width
                    height: showAll.implicitHeight
                    SectionLabel { anchors.verticalCenter: parent.verticalCenter; text: "Letzte Meetings" }
                    Text {
                        id: showAll
                        objectName: "showAllMeetings"
                        anchors.right: parent.right
                        text: "Alle anzeigen"
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: Theme.accent
                        MouseArea { anchors.fill: parent; onClicked: homeView.jumpTo(Sections.Meetings) }
                    }
                }
                Repeater {
                    model: homeModel.recentMeetings
                    Item {
                        required property var modelData
                        required property int index
                        objectName: "recentMeeting-" + index
                        width: column.width
                        height: Math.max(32, recentText.implicitHeight) + 2 * Theme.spacingMedium
                        Rectangle {
                            anchors.fill: parent
                            radius: Theme.radiusMedium
                            color: Theme.ultraThinMaterial
                            border.width: 1
                            border.color: Qt.rgba(1, 1, 1, 0.08)
                        }
                        Rectangle {
                            id: recentBadge
                            x: Theme.spacingMedium
                            anchors.verticalCenter: parent.verticalCenter
                            width: 32; height: 32; radius: 16
                            color: Theme.alpha(Theme.accent, 0.18)
                            Symbol { anchors.centerIn: parent; name: "waveform"; size: 13; color: Theme.accent }
                        }
                        Column {
                            id: recentText
                            anchors.left: recentBadge.right
                            anchors.leftMargin: Theme.spacingMedium
                            anchors.right: recentInterrupted.visible ? recentInterrupted.left : recentDuration.left
                            anchors.rightMargin: Theme.spacingMedium
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text { width: parent.width; text: modelData.title; wrapMode: Text.Wrap; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
                            Text { text: modelData.dateText; font.pixelSize: 11; color: Theme.secondaryText }
                        }
                        // A recording cut off says so as the detail's pill does; its length is not known yet.
                        StatusPill {
                            id: recentInterrupted
                            objectName: "recentStatus-" + index
                            visible: modelData.tone === "interrupted"
                            anchors.right: parent.right
                            anchors.rightMargin: Theme.spacingMedium
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.statusText
                            tone: modelData.tone
                        }
                        Text {
                            id: recentDuration
                            visible: !recentInterrupted.visible
                            anchors.right: parent.right
                            anchors.rightMargin: Theme.spacingMedium
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.durationText
                            font.pixelSize: 11
                            font.family: "DejaVu Sans Mono"
                            color: Theme.secondaryText
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: {
                                homeView.viewModel.selectedMeetingID = modelData.id
                                homeView.jumpTo(Sections.Meetings)
                            }
                        }
                    }
                }
            }
        }
    }
}
