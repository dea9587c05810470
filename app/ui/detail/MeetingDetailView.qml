import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Parlora.Ui

// The screen of one meeting: one list view whose header holds the header block, the banners, the
// summary and the transcript panel's heading, and whose rows are the selected tab's content, so a
// long transcript only builds the bubbles in sight. The screen stays when another meeting is
// selected: it takes the new id and keeps its tab and dialogs.
Item {
    id: view
    objectName: "meetingDetailView"
    required property var viewModel
    required property var services
    property string meetingID
    readonly property alias detail: detailModel
    // The height a banner of the window over this pane's foot takes (none in a window of its own).
    property real bannerRoom: 0
    // The speaker rename dialog and the export's save dialog dim the window: the window's banner goes
    // under them while one is open.
    readonly property bool sheetOpen: detailModel.renameOpen || saveDialogOpen
    // Told by the export button, which lies in the list's header.
    property bool saveDialogOpen: false
    // How far up from the pane's foot the banners over it reach: what lies lower is out of sight.
    readonly property real coveredFoot: footBanners.height > 0 ? footBanners.anchors.bottomMargin + footBanners.height
                                                               : bannerRoom
    // The page ends this much lower, so that its last line, the chat's field and button, can be
    // scrolled out from under the banners over its foot; what is on the page stays where it was,
    // when they come and when they go.
    readonly property real footRoom: keptRoom.room
    FootRoom {
        id: keptRoom
        page: list
        inFooter: true
        wanted: footBanners.height > 0 ? view.coveredFoot + Theme.spacingMedium : Math.max(24, view.bannerRoom)
    }
    // The field typed into (the chat's question, the agent's, the title) stays above the banners over
    // the pane's foot, as far above the meeting's notices as above the window's banner; where the page
    // was turned for it is where the person left it.
    FieldInSight {
        page: list
        covered: footBanners.height > 0 ? view.coveredFoot + Theme.spacingMedium : view.coveredFoot
        onTurned: view.noteScroll()
    }

    MeetingDetailModel {
        id: detailModel
        objectName: "meetingDetailModel"
        viewModel: view.viewModel
        services: view.services
        meetingID: view.meetingID
    }

    Rectangle { anchors.fill: parent; color: Theme.windowBackground }

    // Where the user left the page: the distance from the top, and whether the end was in sight.
    // The list keeps its rows in place when the header above them changes height and lets the header
    // grow upwards; so the page is only placed where that is wrong: at the top until the user scrolls,
    // and in a live transcript (which is part of the header), at its newest line while the end is in
    // sight, else at the line the user reads. Only the user's own scrolling (drag, flick, wheel,
    // scroll bar) moves these marks.
    property real keptFromTop: 0
    property bool followsEnd: true
    readonly property bool showsLive: detailModel.transcriptSlot === "live"
    // The tab's rows are the list's only below the transcript panel's heading.
    readonly property bool showsRows: detailModel.transcriptSlot === "panel"
    onMeetingIDChanged: {
        keptFromTop = 0
        followsEnd = true
        Qt.callLater(place)
    }
    function endY() { return list.originY + Math.max(0, list.contentHeight - list.height) }
    function scrollTo(y) { list.contentY = Math.max(list.originY, Math.min(endY(), y)) }
    function noteScroll() {
        keptFromTop = list.contentY - list.originY
        followsEnd = endY() - list.contentY < 2
    }
    function place() {
        if (list.moving || scrollBar.pressed)
            return
        // The list moves its origin and size when it lays out; the page is placed on the new ones.
        list.forceLayout()
        if (showsLive)
            scrollTo(followsEnd ? endY() : list.originY + keptFromTop)
        else if (keptFromTop <= 0)
            scrollTo(list.originY)
    }
    // New rows below the chips make the list start again at its top: the page is put back where it
    // was, so the chosen tab opens under the chips; when its rows are too short, the page ends with them.
    // The other tab's rows are made afresh, not from the pool of rows that left the view: a pooled
    // row would first show its old row's content at its old height and grow a frame later, after
    // the page was already put back.
    property bool choosingTab: false
    function selectTab(index) {
        const fromTop = list.contentY - list.originY
        choosingTab = true
        detailModel.selectedTab = index
        keptFromTop = fromTop
        const putBack = () => {
            list.forceLayout()
            scrollTo(list.originY + fromTop)
        }
        putBack()
        choosingTab = false
        Qt.callLater(putBack)
    }
    // The field of the chat and agent tabs lies below their messages or questions, which grow, and at
    // the page's end, which a smaller window cuts off. A field in sight before the tab grew or the
    // window shrank is brought back into sight, in the same layout, so that no frame shows it cut off.
    // In sight means above the banners over the pane's foot as well.
    property Item tabInput: null
    property bool tabInputWanted: false
    function tabInputBottom() { return tabInput.mapToItem(list, 0, tabInput.height).y }
    function sightHeight(listHeight) { return listHeight - coveredFoot }
    function keepTabInput(bottomBefore, heightBefore) {
        if (!tabInput || bottomBefore < tabInput.height || bottomBefore > sightHeight(heightBefore) + 1)
            return
        tabInputWanted = true
        bringTabInputIntoSight()
        // The list may learn its new length only at its next layout.
        Qt.callLater(() => {
            bringTabInputIntoSight()
            tabInputWanted = false
        })
    }
    // A tab with a field (`tab.laidOutHeight`: its height as last laid out) got taller after its first
    // layout (a message, an answer's piece, a question added): the field at its bottom moved down by as much.
    function tabHeightChanged(tab) {
        const by = tab.height - tab.laidOutHeight
        const first = tab.laidOutHeight <= 0
        tab.laidOutHeight = tab.height
        if (!first && by > 0)
            keepTabInput(tabInputBottom() - by, list.height)
    }
    function bringTabInputIntoSight() {
        // The user's own scrolling is not fought.
        if (!tabInputWanted || !tabInput || list.moving || scrollBar.pressed)
            return
        const below = tabInputBottom() + Theme.spacingMedium - sightHeight(list.height)
        if (below <= 0)
            return
        scrollTo(list.contentY + below)
        noteScroll()
    }
    readonly property real contentX: 24
    readonly property real contentWidth: Math.max(0, width - 48)

    ListView {
        id: list
        objectName: "detailList"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: view.showsRows ? detailModel.rows : null
        ScrollBar.vertical: ScrollBar {
            id: scrollBar
            policy: ScrollBar.AlwaysOn
            onPressedChanged: if (!pressed) view.noteScroll()
        }
        header: headerComponent
        footer: Item { width: list.width; height: view.footRoom }
        delegate: rowDelegate
        // Rows that left the view wait in a pool for the rows coming into it. Rows pooled before the
        // list lost its model would come back, once it has one again, still showing what they showed
        // then, deaf to every later change of their rows: the pool goes with the model.
        reuseItems: view.showsRows && !view.choosingTab
        onMovementEnded: view.noteScroll()
        onContentHeightChanged: {
            if (view.showsLive && view.followsEnd)
                Qt.callLater(view.place)
            view.bringTabInputIntoSight()
        }
        property real laidOutHeight: 0
        onHeightChanged: {
            const before = laidOutHeight
            laidOutHeight = height
            if (view.tabInput && height < before)
                view.keepTabInput(view.tabInputBottom(), before)
        }
    }

    Component {
        id: headerComponent
        Column {
            width: list.width
            topPadding: 24
            bottomPadding: detailModel.transcriptSlot === "panel" ? Theme.spacingMedium : 0
            spacing: Theme.spacingLarge
            onHeightChanged: Qt.callLater(view.place)

            // --- Header block
            Column {
                x: view.contentX
                width: view.contentWidth
                spacing: Theme.spacingSmall
                Item {
                    width: parent.width
                    height: Math.max(titleColumn.height, pill.height)
                    Column {
                        id: titleColumn
                        width: parent.width - pill.width - exportButton.width - 24
                        spacing: 6
                        EditableTitle {
                            width: parent.width
                            title: detailModel.title
                            rule: detailModel.titleCommit
                            onCommitted: (t) => detailModel.commitTitle(t)
                        }
                        Row {
                            spacing: Theme.spacingMedium
                            MetaLabel { symbol: "calendar"; text: detailModel.dateText; objectName: "metaDate" }
                            MetaLabel { symbol: "clock"; text: detailModel.durationText; objectName: "metaDuration" }
                            MetaLabel { visible: detailModel.speakerCountText !== ""; symbol: "person.2"; text: detailModel.speakerCountText; objectName: "metaSpeakers" }
                        }
                    }
                    StatusPill {
                        id: pill
                        objectName: "statusPill"
                        anchors.right: exportButton.left
                        anchors.rightMargin: 8
                        text: detailModel.statusText
                        tone: detailModel.statusTone
                    }
                    ExportMenu {
                        id: exportButton
                        anchors.right: parent.right
                        detail: detailModel
                        onDialogOpenChanged: view.saveDialogOpen = dialogOpen
                        Component.onDestruction: view.saveDialogOpen = false
                    }
                }
                SpeakersPanel {
                    visible: detailModel.speakers.length > 0
                    topPadding: 8
                    detail: detailModel
                }
                Row {
                    visible: detailModel.tags.length > 0
                    spacing: 6
                    Repeater {
                        model: view.detail.tags
                        Rectangle {
                            required property string modelData
                            width: tagText.implicitWidth + 16; height: tagText.implicitHeight + 6; radius: height / 2
                            color: Theme.alpha(Theme.systemCyan, 0.15)
                            Text { id: tagText; anchors.centerIn: parent; text: "#" + modelData; color: Theme.systemCyan; font.pixelSize: 11; font.weight: Font.Medium }
                        }
                    }
                }
                Item {
                    visible: detailModel.playerShown
                    width: parent.width
                    height: 8 + playerCard.height
                    Rectangle {
                        id: playerCard
                        objectName: "playerCard"
                        y: 8
                        width: parent.width
                        height: 48
                        radius: Theme.radiusMedium
                        color: Theme.ultraThinMaterial
                        border.width: 1
                        border.color: Qt.rgba(1, 1, 1, 0.08)
                        PlayerBar {
                            x: 16
                            width: parent.width - 32
                            anchors.verticalCenter: parent.verticalCenter
                            detail: detailModel
                        }
                    }
                }
                Text {
                    objectName: "missingAudio"
                    visible: text !== ""
                    width: parent.width
                    text: detailModel.missingAudio
                    wrapMode: Text.Wrap
                    color: Theme.systemOrange
                    font.pixelSize: 12
                }
            }

            // --- Summary slot
            SummarySection {
                visible: detailModel.summarySlot === "summary"
                x: view.contentX
                width: view.contentWidth
                detail: detailModel
            }
            SummaryPrompt {
                visible: detailModel.summarySlot === "prompt"
                x: view.contentX
                width: view.contentWidth
                detail: detailModel
            }

            // --- Transcript slot
            LivePartialsView {
                objectName: "liveTranscript"
                visible: detailModel.transcriptSlot === "live"
                x: view.contentX
                width: view.contentWidth
                segments: detailModel.liveLines
                notice: detailModel.liveNotice
                recording: detailModel.liveRecording
            }
            GlassCard {
                objectName: "transcriptEmptyState"
                visible: detailModel.transcriptSlot === "empty" || detailModel.transcriptSlot === "interrupted"
                x: view.contentX
                width: view.contentWidth
                TranscriptEmptyState {
                    width: view.contentWidth - 2 * Theme.spacingMedium
                    interrupted: detailModel.transcriptSlot === "interrupted"
                    hasAudio: detailModel.hasAudio
                    offersRetry: detailModel.emptyStateOffersRetry
                    nothingRecorded: detailModel.nothingRecorded
                    unreadableText: detailModel.unreadableAudioText
                    filesPending: !detailModel.filesKnown
                    modelName: detailModel.whisperModelName
                    onRetry: detailModel.retry()
                }
            }
            Item {
                objectName: "transcriptHeader"
                // Where the heading and the tab bar do not fit side by side (a narrow pane, a large
                // scale), the tab bar goes below the heading instead of over it.
                readonly property bool stacked: transcriptHeading.width + Theme.spacingMedium + tabBar.width > width
                visible: detailModel.transcriptSlot === "panel"
                x: view.contentX
                width: view.contentWidth
                height: stacked ? transcriptHeading.height + Theme.spacingSmall + tabBar.height : tabBar.height
                Row {
                    id: transcriptHeading
                    objectName: "transcriptHeading"
                    spacing: 8
                    y: parent.stacked ? 0 : (tabBar.height - height) / 2
                    Symbol { name: "text.bubble.fill"; size: 13; color: Theme.accent; gradient: true; anchors.verticalCenter: parent.verticalCenter }
                    SectionLabel { text: "Transkript"; anchors.verticalCenter: parent.verticalCenter }
                }
                Rectangle {
                    id: tabBar
                    objectName: "transcriptTabBar"
                    anchors.right: parent.right
                    y: parent.stacked ? transcriptHeading.height + Theme.spacingSmall : 0
                    width: chips.implicitWidth + 6
                    height: chips.implicitHeight + 6
                    radius: height / 2
                    color: Theme.alpha(Theme.quaternaryFill, 0.3)
                    Row {
                        id: chips
                        anchors.centerIn: parent
                        spacing: 4
                        Repeater {
                            model: view.detail.tabTitles
                            Rectangle {
                                required property string modelData
                                required property int index
                                readonly property bool selected: view.detail.selectedTab === index
                                objectName: "tab-" + modelData
                                width: chipText.implicitWidth + 20
                                height: chipText.implicitHeight + 10
                                radius: height / 2
                                color: selected ? Theme.alpha(Theme.accent, 0.18) : "transparent"
                                Text { id: chipText; anchors.centerIn: parent; text: modelData; color: parent.selected ? Theme.accent : Theme.secondaryText; font.pixelSize: 11; font.weight: Font.DemiBold }
                                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: view.selectTab(index) }
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: rowDelegate
        Item {
            id: rowItem
            required property string kind
            required property var row
            required property bool isPlaying
            required property bool isFirst
            required property bool isLast
            required property int index
            readonly property real inset: Theme.spacingMedium
            readonly property real gap: kind === "group" && !isFirst ? 18 : 0
            readonly property real after: isLast ? 0 : (view.detail.selectedTab === 2 ? 6 : Theme.spacingMedium)
            width: list.width
            height: (isFirst ? inset : 0) + gap + (content.item ? content.item.height : 0) + after + (isLast ? inset : 0)
            // The list hands rows that left the view to the rows coming into it: what belonged to
            // the old row (a text selection, an open menu) goes with it.
            ListView.onPooled: if (content.item && content.item.pooled) content.item.pooled()

            // The card behind the rows: one glass card cut into slices, rounded at both ends. A
            // slice clips a larger rounded rectangle, so the translucent fill is never drawn twice.
            Item {
                x: view.contentX
                width: view.contentWidth
                height: parent.height
                clip: true
                Rectangle {
                    readonly property real r: Theme.radiusLarge
                    y: rowItem.isFirst ? 0 : -r
                    width: parent.width
                    height: parent.height + (rowItem.isFirst ? 0 : r) + (rowItem.isLast ? 0 : r)
                    radius: r
                    color: Theme.ultraThinMaterial
                }
            }
            Loader {
                id: content
                x: view.contentX + rowItem.inset
                y: (rowItem.isFirst ? rowItem.inset : 0) + rowItem.gap
                width: view.contentWidth - 2 * rowItem.inset
                sourceComponent: {
                    switch (rowItem.kind) {
                    case "segment": return segmentRow
                    case "group": return groupRow
                    case "highlight": return highlightRow
                    case "highlightsEmpty": return highlightsEmptyRow
                    case "agent": return agentRow
                    case "chat": return chatRow
                    }
                    return null
                }
            }
            Component {
                id: segmentRow
                TranscriptBubble {
                    id: bubble
                    objectName: "bubble-" + rowItem.index
                    width: content.width
                    height: implicitHeight
                    segment: rowItem.row
                    isPlaying: rowItem.isPlaying
                    isHighlighted: rowItem.row.isHighlighted === true
                    onTapped: view.detail.playFrom(rowItem.row.startTime)
                    // A menu is a whole tree of controls: made on the first right click, so that
                    // scrolling only builds the bubbles.
                    property SegmentMenu menu: null
                    function pooled() {
                        deselect()
                        if (menu)
                            menu.close()
                    }
                    onMenuRequested: (x, y) => {
                        if (!rowItem.row.hasMenu)
                            return
                        if (!menu)
                            menu = segmentMenuComponent.createObject(bubble)
                        menu.popup(bubble, x, y)
                    }
                    Component {
                        id: segmentMenuComponent
                        SegmentMenu { objectName: "segmentMenu-" + rowItem.index; detail: view.detail; segment: rowItem.row }
                    }
                }
            }
            Component {
                id: groupRow
                Row {
                    width: content.width
                    height: 20
                    spacing: 8
                    // A reused delegate sees the next row (a segment's) a moment before its kind switches the component.
                    Rectangle { width: 10; height: 10; radius: 5; color: rowItem.row.color ?? "transparent"; anchors.verticalCenter: parent.verticalCenter }
                    Text { text: rowItem.row.displayName ?? ""; color: Theme.primaryText; font.pixelSize: 14; font.bold: true; anchors.verticalCenter: parent.verticalCenter }
                    Text { text: rowItem.row.caption ?? ""; color: Theme.secondaryText; font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter }
                }
            }
            Component {
                id: highlightRow
                HighlightCard {
                    objectName: "highlight-" + rowItem.index
                    width: content.width
                    height: implicitHeight
                    marker: rowItem.row
                    onJump: view.detail.jumpToHighlight(rowItem.row.timestamp)
                }
            }
            Component {
                id: highlightsEmptyRow
                Column {
                    width: content.width
                    spacing: Theme.spacingSmall
                    topPadding: Theme.spacingLarge
                    bottomPadding: Theme.spacingLarge
                    Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "bookmark"; size: 28; color: Theme.secondaryText }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Keine Highlights gesetzt"; color: Theme.primaryText; font.pixelSize: 13; font.weight: Font.DemiBold }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(380, content.width)
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        // Ctrl+Shift+H is the shortcut that is Command-Shift-H on the other platform; the
                        // recording window's highlight buttons are named as that window names them.
                        text: "Während der Aufnahme Strg+Umschalt+H drücken oder im Fenster „Parlora – Aufnahme“ auf „Wichtig“, „Problem“, „Klären“ oder „Folgegespräch“ klicken — markiert wichtige Momente."
                        color: Theme.secondaryText; font.pixelSize: 12
                    }
                }
            }
            Component {
                id: agentRow
                AgentView {
                    id: agentTab
                    objectName: "agentView"
                    width: content.width
                    detail: view.detail
                    Component.onCompleted: view.tabInput = input
                    property real laidOutHeight: 0
                    onHeightChanged: view.tabHeightChanged(agentTab)
                }
            }
            Component {
                id: chatRow
                ChatView {
                    id: chatTab
                    objectName: "chatView"
                    width: content.width
                    detail: view.detail
                    Component.onCompleted: view.tabInput = input
                    property real laidOutHeight: 0
                    onHeightChanged: view.tabHeightChanged(chatTab)
                }
            }
        }
    }

    // The processing, the meeting's failure and what its exports did lie over the pane's foot, above
    // the window's banner: in the page above the summary, each one that came pushed the summary and
    // the transcript down from under the pointer.
    Item {
        id: footBanners
        objectName: "detailFootBanners"
        readonly property color opaque: Qt.rgba(Theme.regularMaterial.r, Theme.regularMaterial.g, Theme.regularMaterial.b, 1)
        // As wide as the window's banner over this pane, so that the two line up.
        width: Math.min(view.width - 2 * Theme.spacingMedium, 760)
        x: (view.width - width) / 2
        height: stack.height
        anchors.bottom: parent.bottom
        anchors.bottomMargin: view.bannerRoom > 0 ? view.bannerRoom : Theme.spacingMedium
        // A press on a notice stays on it; the wheel still scrolls the page under it.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }
        Column {
            id: stack
            width: parent.width
            spacing: Theme.spacingSmall
            ProcessingBanner {
                objectName: "processingBanner"
                visible: detailModel.showProcessingBanner
                width: parent.width
                color: footBanners.opaque
                stage: detailModel.processingStage
                livePreview: detailModel.processingPreview
                privacyLine: view.services.privacy.processingLine
            }
            ErrorBanner {
                objectName: "errorBanner"
                // The window's banner below says it already (a start that failed): said once, and
                // here again once that one is dismissed.
                visible: detailModel.showErrorBanner && !(view.bannerRoom > 0 && detailModel.errorSaidByWindow)
                width: parent.width
                message: detailModel.errorMessage
                retryVisible: detailModel.errorOffersRetry
                onRetry: detailModel.retry()
            }
            ErrorBanner {
                objectName: "exportErrorBanner"
                visible: detailModel.exportError !== ""
                width: parent.width
                title: "Export fehlgeschlagen"
                message: detailModel.exportError
                retryVisible: false
                dismissible: true
                onDismissed: detailModel.dismissExportError()
            }
            ErrorBanner {
                objectName: "speakerNamesErrorBanner"
                visible: detailModel.speakerNamesError !== ""
                width: parent.width
                title: "Sprecherliste nicht gespeichert"
                message: detailModel.speakerNamesError
                retryVisible: false
                dismissible: true
                onDismissed: detailModel.dismissSpeakerNamesError()
            }
            // A ZIP export of this meeting runs (off the UI thread); its result follows in the banners beside it.
            Rectangle {
                id: zipRunning
                objectName: "zipExportRunning"
                visible: detailModel.zipExportRunning
                width: parent.width
                height: visible ? runningRow.implicitHeight + 2 * Theme.spacingSmall : 0
                radius: Theme.radiusSmall
                color: footBanners.opaque
                border.width: 1
                border.color: Theme.alpha(Theme.accent, 0.3)
                Row {
                    id: runningRow
                    x: Theme.spacingMedium
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: Theme.spacingSmall
                    // The processing banner's spinner, smaller.
                    ArcSpinner {
                        objectName: "zipExportBusy"
                        arcName: "zipExportBusyArc"
                        size: 16
                        lineWidth: 2
                        anchors.verticalCenter: parent.verticalCenter
                        running: zipRunning.visible
                    }
                    Text {
                        objectName: "zipExportStatusText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: detailModel.zipExportStatus
                        font.pixelSize: 12
                        color: Theme.primaryText
                    }
                }
            }
            // What an export wrote, so it does not finish without a word.
            Rectangle {
                objectName: "exportNotice"
                visible: detailModel.exportNotice !== ""
                width: parent.width
                height: visible ? noticeRow.implicitHeight + 2 * Theme.spacingSmall : 0
                radius: Theme.radiusSmall
                color: footBanners.opaque
                border.width: 1
                border.color: Theme.alpha(Theme.systemGreen, 0.3)
                Row {
                    id: noticeRow
                    x: Theme.spacingMedium
                    width: parent.width - 2 * Theme.spacingMedium
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: Theme.spacingSmall
                    Symbol { anchors.verticalCenter: parent.verticalCenter; name: "checkmark.circle.fill"; size: 14; color: Theme.systemGreen }
                    Text {
                        objectName: "exportNoticeText"
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 60
                        text: detailModel.exportNotice
                        elide: Text.ElideMiddle
                        font.pixelSize: 12
                        color: Theme.primaryText
                    }
                    Symbol {
                        objectName: "exportNoticeDismiss"
                        anchors.verticalCenter: parent.verticalCenter
                        name: "xmark"
                        size: 11
                        color: Theme.secondaryText
                        MouseArea { anchors.fill: parent; anchors.margins: -6; cursorShape: Qt.PointingHandCursor; onClicked: detailModel.dismissExportNotice() }
                    }
                }
            }
        }
    }

    // The rename dialog of a speaker, or of a new speaker for one segment.
    Popup {
        id: renameDialog
        objectName: "renameDialog"
        anchors.centerIn: parent
        modal: true
        visible: detailModel.renameOpen
        width: 320
        padding: Theme.spacingMedium
        background: Rectangle { radius: Theme.radiusMedium; color: Theme.windowBackground; border.width: 1; border.color: Qt.rgba(1, 1, 1, 0.12) }
        onClosed: if (detailModel.renameOpen) detailModel.cancelSpeakerRename()
        onOpened: nameField.forceActiveFocus()
        Column {
            width: parent.width
            spacing: Theme.spacingMedium
            Text { text: "Sprecher umbenennen"; color: Theme.primaryText; font.pixelSize: 14; font.weight: Font.DemiBold }
            TextField {
                id: nameField
                objectName: "renameField"
                width: parent.width
                placeholderText: "Name"
                text: detailModel.renameValue
                onTextEdited: detailModel.renameValue = text
                onAccepted: detailModel.saveSpeakerRename()
            }
            Row {
                anchors.right: parent.right
                spacing: Theme.spacingSmall
                Button { objectName: "renameCancel"; text: "Abbrechen"; onClicked: detailModel.cancelSpeakerRename() }
                Button { objectName: "renameSave"; text: "Speichern"; highlighted: true; onClicked: detailModel.saveSpeakerRename() }
            }
        }
    }
}
