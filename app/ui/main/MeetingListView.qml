import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The meetings section: a 280-point sidebar with the title, the search field, the record button
// and the meetings in date groups, beside the detail pane of the selected meeting.
Item {
    id: view
    objectName: "meetingListView"
    required property var viewModel
    required property var services
    // The column of the title, the search field, the record button and the meetings, which a
    // banner over the window keeps clear of.
    readonly property real listColumnWidth: sidebar.width + divider.width
    // The height a banner over the detail pane's foot takes: the pane's page ends as much lower.
    property real bannerRoom: 0
    // The meeting whose row's delete confirmation shows; "" when none does.
    property string confirmingDelete: ""
    // The window's banner goes under the dimmed layer of the detail's dialog or of a row's delete
    // confirmation while one is open.
    readonly property bool sheetOpen: (detailPane.item?.sheetOpen ?? false) || confirmingDelete !== ""

    MeetingListRows {
        id: rows
        viewModel: view.viewModel
        services: view.services
        searchText: searchField.text
    }

    Rectangle { anchors.fill: parent; gradient: Gradient {
        GradientStop { position: 0; color: Theme.windowBackground }
        GradientStop { position: 1; color: Theme.alpha(Theme.windowBackground, 0.92) }
    } }

    Rectangle {
        id: sidebar
        width: 280
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        color: Theme.regularMaterial

        Column {
            id: header
            width: parent.width
            padding: Theme.spacingMedium
            spacing: Theme.spacingMedium
            Row {
                spacing: 8
                Rectangle {
                    width: 28; height: 28; radius: 14
                    gradient: Gradient {
                        GradientStop { position: 0; color: Theme.accent }
                        GradientStop { position: 1; color: Theme.alpha(Theme.accent, 0.6) }
                    }
                    Symbol { anchors.centerIn: parent; name: "waveform"; size: 14; color: "white" }
                }
                Text { anchors.verticalCenter: parent.verticalCenter; text: "Parlora"; font.pixelSize: 18; font.bold: true; color: Theme.primaryText }
            }
            Rectangle {
                width: header.width - 2 * Theme.spacingMedium
                height: searchField.implicitHeight + 2 * 8
                radius: Theme.radiusSmall
                color: Theme.alpha(Theme.quaternaryFill, 0.5)
                Row {
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 8
                    Symbol { anchors.verticalCenter: parent.verticalCenter; name: "magnifyingglass"; size: 12; color: Theme.secondaryText }
                    TextField {
                        id: searchField
                        objectName: "meetingSearchField"
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - x
                        background: null
                        padding: 0
                        font.pixelSize: 13
                        color: Theme.primaryText
                        placeholderText: "Meetings durchsuchen…"
                        placeholderTextColor: Theme.secondaryText
                    }
                }
            }
            HeroRecordButton {
                width: header.width - 2 * Theme.spacingMedium
                viewModel: view.viewModel
            }
        }
        Rectangle { id: headerLine; anchors.top: header.bottom; width: parent.width; height: 1; color: Theme.divider }

        // While the meetings' folder has not been read, the list says why, above what came meanwhile.
        Text {
            id: folderNote
            objectName: "meetingsFolderNote"
            anchors.top: headerLine.bottom
            anchors.topMargin: Theme.spacingMedium
            x: Theme.spacingMedium
            width: parent.width - 2 * Theme.spacingMedium
            visible: text !== ""
            text: view.viewModel.meetingsFolderNote
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.secondaryText
        }

        ListView {
            id: list
            objectName: "meetingList"
            anchors.top: folderNote.visible ? folderNote.bottom : headerLine.bottom
            anchors.bottom: footer.top
            width: parent.width
            clip: true
            model: rows
            topMargin: Theme.spacingMedium
            bottomMargin: 60
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: Item {
                id: entry
                required property int index
                required property string kind
                required property string title
                required property int groupCount
                required property bool expanded
                required property string meetingId
                required property string timeText
                required property string durationText
                required property string participantsText
                required property string tone
                required property string statusNote
                required property bool selected
                required property bool firstInList
                width: ListView.view.width
                // Groups stand a large spacing apart, rows a small one.
                height: kind === "header" ? (firstInList ? 0 : Theme.spacingLarge) + headerItem.implicitHeightOfItem + Theme.spacingSmall
                                          : rowItem.implicitHeightOfItem + Theme.spacingSmall
                // Only the part the row needs is built: a header, or a meeting row.
                Loader {
                    id: headerItem
                    active: entry.kind === "header"
                    x: Theme.spacingMedium
                    y: entry.firstInList ? 0 : Theme.spacingLarge
                    width: entry.width - 2 * Theme.spacingMedium
                    readonly property real implicitHeightOfItem: item ? item.implicitHeight : 0
                    sourceComponent: MeetingGroupHeader {
                        title: entry.title
                        groupCount: entry.groupCount
                        expanded: entry.expanded
                        onToggled: rows.toggleGroup(entry.title)
                    }
                }
                Loader {
                    id: rowItem
                    active: entry.kind === "meeting"
                    x: Theme.spacingMedium
                    width: entry.width - 2 * Theme.spacingMedium
                    readonly property real implicitHeightOfItem: item ? item.implicitHeight : 0
                    sourceComponent: MeetingRow {
                        meetingId: entry.meetingId
                        title: entry.title
                        timeText: entry.timeText
                        durationText: entry.durationText
                        participantsText: entry.participantsText
                        tone: entry.tone
                        statusNote: entry.statusNote
                        selected: entry.selected
                        onClicked: rows.select(entry.meetingId)
                        onDeleteRequested: view.viewModel.deleteMeeting(entry.meetingId)
                        onConfirmingChanged: view.confirmingDelete = confirming ? meetingId
                                                                     : view.confirmingDelete === meetingId ? "" : view.confirmingDelete
                        // A row that goes with its confirmation open (its meeting deleted elsewhere) takes it along.
                        Component.onDestruction: if (view.confirmingDelete === meetingId) view.confirmingDelete = ""
                    }
                }
            }
        }
        Column {
            // The first meeting of the list invites a recording when there is none.
            anchors.top: headerLine.bottom
            anchors.topMargin: Theme.spacingMedium + 60
            anchors.horizontalCenter: parent.horizontalCenter
            visible: rows.meetingCount === 0 && !folderNote.visible
            spacing: Theme.spacingMedium
            Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "waveform.badge.mic"; size: 42; color: Theme.accent; gradient: true }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Noch keine Meetings"; font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.primaryText }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Starte deine erste Aufnahme."; font.pixelSize: 12; color: Theme.secondaryText }
        }
        Item {
            id: footer
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1 + footerRow.implicitHeight + 2 * Theme.spacingMedium
            Rectangle { width: parent.width; height: 1; color: Theme.divider }
            Row {
                id: footerRow
                x: Theme.spacingMedium
                y: 1 + Theme.spacingMedium
                spacing: 6
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: view.services.privacy.symbol; size: 11; color: view.services.privacy.isLocal ? Theme.systemGreen : Theme.systemOrange }
                Text {
                    objectName: "footerPrivacyLine"
                    width: Math.min(implicitWidth, footer.width - 3 * Theme.spacingMedium - 17 - meetingCount.implicitWidth)
                    elide: Text.ElideRight
                    text: view.services.privacy.footerLine
                    font.pixelSize: 11; font.weight: Font.Medium; color: Theme.secondaryText
                }
            }
            Text {
                id: meetingCount
                objectName: "meetingCount"
                anchors.right: parent.right
                anchors.rightMargin: Theme.spacingMedium
                y: 1 + Theme.spacingMedium
                text: rows.meetingCount
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: Theme.secondaryText
            }
        }
    }
    Rectangle { id: divider; anchors.left: sidebar.right; width: 1; height: parent.height; color: Theme.divider }

    Loader {
        id: detailPane
        objectName: "detailPane"
        anchors.left: divider.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        readonly property bool hasSelection: view.viewModel.selectedMeeting.id !== undefined
        // A start selects its new meeting in the turn of the UI thread that also opens the floating
        // recorder: built at once, its screen held that turn for longer than a person waits for a
        // press. It is built over the next frames; a meeting the person picks shows at once.
        property bool buildingStarted: false
        asynchronous: buildingStarted
        onLoaded: buildingStarted = false
        // The running recording, also one that the tray started.
        sourceComponent: hasSelection ? detailComponent
                                      : (view.viewModel.isRecording || view.viewModel.recordings.isRecording ? recordingComponent : emptyComponent)
    }
    Connections {
        target: view.viewModel
        function onStartedMeetingSelected() { detailPane.buildingStarted = detailPane.sourceComponent !== detailComponent }
    }
    Component {
        id: detailComponent
        // One screen for every selection: it takes the new id and keeps its tab and dialogs.
        MeetingDetailView {
            objectName: "meetingDetail"
            viewModel: view.viewModel
            services: view.services
            meetingID: view.viewModel.selectedMeetingID
            bannerRoom: view.bannerRoom
        }
    }
    Component {
        id: recordingComponent
        RecordingHeroView { viewModel: view.viewModel; privacy: view.services.privacy }
    }
    Component {
        id: emptyComponent
        DetailEmptyState {}
    }
}
