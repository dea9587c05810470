import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The AI section: the speech model (each row loads its model when picked) and the transcription
// language, the own voice, the language-model back end and the chosen back end's settings.
Flickable {
    id: tab
    property var services
    // The sheet's countdown step (tests shorten it).
    property int enrollmentTickMs: 1000
    contentHeight: column.implicitHeight + 2 * Theme.spacingLarge
    clip: true
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    SettingsStore { id: settings; services: tab.services }
    AISettingsModel { id: ai; objectName: "aiSettings"; services: tab.services }
    property bool showingEnrollment: false

    readonly property var languages: [
        { label: "Deutsch", tag: "de" }, { label: "Englisch", tag: "en" }, { label: "Französisch", tag: "fr" },
        { label: "Spanisch", tag: "es" }, { label: "Italienisch", tag: "it" }, { label: "Niederländisch", tag: "nl" },
        { label: "Auto-Detect", tag: "" }
    ]
    readonly property var backends: [
        { raw: "localOllama", title: "Ollama (lokal)", subtitle: "Privat. Läuft auf diesem Computer. Empfohlen." },
        { raw: "remoteOllama", title: "Ollama (Remote / LAN)", subtitle: "Eigener Ollama-Server im Netzwerk." },
        { raw: "azureOpenAI", title: "Azure OpenAI", subtitle: "Unternehmens-Setup mit Azure-Subscription." }
    ]
    function languageIndex(tag) {
        for (let i = 0; i < languages.length; ++i)
            if (languages[i].tag === tag)
                return i
        return -1
    }

    component SectionHeader: Row {
        property string symbol
        property color tint
        property string title
        spacing: 8
        Symbol { anchors.verticalCenter: parent.verticalCenter; name: parent.symbol; size: 13; color: parent.tint; gradient: true }
        SectionLabel { anchors.verticalCenter: parent.verticalCenter; text: parent.title }
    }
    component Divider: Rectangle { width: parent ? parent.width : 0; height: 1; color: Theme.divider }

    Column {
        id: column
        x: Theme.spacingLarge
        y: Theme.spacingLarge
        width: tab.width - 2 * Theme.spacingLarge
        spacing: Theme.spacingLarge

        Column {
            width: column.width
            spacing: Theme.spacingMedium
            SectionHeader { symbol: "waveform"; tint: Theme.accent; title: "Transkriptions-Modell" }
            MaterialPanel {
                width: column.width
                height: languagePicker.implicitHeight + 2 * Theme.spacingMedium
                Text {
                    anchors.left: parent.left
                    anchors.leftMargin: Theme.spacingMedium
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Sprache"
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: Theme.primaryText
                }
                ComboBox {
                    id: languagePicker
                    objectName: "languagePicker"
                    anchors.right: parent.right
                    anchors.rightMargin: Theme.spacingMedium
                    anchors.verticalCenter: parent.verticalCenter
                    width: 200
                    model: tab.languages
                    textRole: "label"
                    currentIndex: tab.languageIndex(settings.whisperLanguage)
                    displayText: currentIndex < 0 ? "" : currentText
                    font.pixelSize: 12
                    onActivated: (index) => {
                        settings.whisperLanguage = tab.languages[index].tag
                        currentIndex = Qt.binding(() => tab.languageIndex(settings.whisperLanguage))
                    }
                }
            }
            Repeater {
                model: ai.speechModels
                Rectangle {
                    id: row
                    required property var modelData
                    objectName: "speechModel-" + modelData.raw
                    readonly property bool selected: modelData.selected
                    readonly property string status: modelData.status
                    width: column.width
                    height: rowColumn.implicitHeight + 2 * Theme.spacingMedium
                    radius: Theme.radiusMedium
                    color: selected ? Theme.alpha(Theme.accent, 0.10) : Theme.ultraThinMaterial
                    border.width: 1
                    border.color: selected ? Theme.alpha(Theme.accent, 0.40) : Qt.rgba(1, 1, 1, 0.08)
                    MouseArea { anchors.fill: parent; onClicked: ai.selectModel(row.modelData.raw) }
                    Symbol {
                        x: Theme.spacingMedium
                        y: Theme.spacingMedium + 2
                        name: row.selected ? "largecircle.fill.circle" : "circle"
                        size: 16
                        color: row.selected ? Theme.accent : Theme.secondaryText
                    }
                    Column {
                        id: rowColumn
                        x: 2 * Theme.spacingMedium + 16
                        y: Theme.spacingMedium
                        width: parent.width - x - Theme.spacingMedium
                        spacing: 4
                        Item {
                            width: parent.width
                            height: name.implicitHeight
                            Text { id: name; text: row.modelData.name; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
                            Text {
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.modelData.sizeLabel
                                font.pixelSize: 11; font.family: "monospace"; color: Theme.secondaryText
                            }
                        }
                        Text { width: parent.width; text: row.modelData.description; wrapMode: Text.WordWrap; font.pixelSize: 11; color: Theme.secondaryText }
                        Column {
                            visible: row.status === "loading"
                            width: parent.width
                            spacing: 4
                            Row {
                                visible: row.modelData.repairing
                                spacing: 4
                                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "wrench.and.screwdriver.fill"; size: 11; color: Theme.accent }
                                Text { text: "Repariere unvollständigen Download…"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.accent }
                            }
                            ProgressBlock {
                                objectName: row.objectName + "-progress"
                                width: parent.width
                                value: row.modelData.progress
                                running: row.modelData.receiving === true
                                text: row.modelData.statusText
                            }
                            CapsuleButton {
                                objectName: row.objectName + "-cancel"
                                text: "Abbrechen"
                                tint: Theme.recording
                                onClicked: ai.cancelLoading()
                            }
                        }
                        Column {
                            visible: row.status === "failed"
                            width: parent.width
                            spacing: 4
                            Row {
                                spacing: 4
                                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "exclamationmark.triangle.fill"; size: 11; color: Theme.systemRed }
                                Text { text: "Download fehlgeschlagen"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemRed }
                            }
                            // Selectable: its last lines are a command to copy into a terminal.
                            TextEdit {
                                objectName: row.objectName + "-error"
                                width: parent.width
                                text: row.status === "failed" ? row.modelData.statusText : ""
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                font.pixelSize: 10; color: Theme.secondaryText
                                selectionColor: Theme.alpha(Theme.accent, 0.5)
                            }
                            CapsuleButton {
                                objectName: row.objectName + "-retry"
                                text: "Erneut versuchen"
                                onClicked: ai.retry()
                            }
                        }
                        Row {
                            visible: row.status === "present"
                            spacing: 4
                            Symbol { anchors.verticalCenter: parent.verticalCenter; name: "checkmark.seal.fill"; size: 11; color: Theme.systemGreen }
                            Text {
                                objectName: row.objectName + "-present"
                                text: row.status === "present" ? row.modelData.statusText : ""
                                font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemGreen
                            }
                        }
                        Row {
                            visible: row.status === "absent"
                            spacing: 8
                            CapsuleButton {
                                objectName: row.objectName + "-download"
                                anchors.verticalCenter: parent.verticalCenter
                                text: "Herunterladen"
                                symbol: "arrow.down.circle.fill"
                                onClicked: ai.selectModel(row.modelData.raw)
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.status === "absent" ? row.modelData.statusText : ""
                                font.pixelSize: 10; color: Theme.secondaryText; opacity: 0.7
                            }
                        }
                    }
                }
            }
            Row {
                width: column.width
                spacing: 6
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "info.circle"; size: 10; color: Theme.secondaryText }
                Text {
                    objectName: "speechFootnote"
                    width: parent.width - 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Whisper läuft auf dem Prozessor dieses Computers. Bei Modellwechsel beginnt der Download automatisch (siehe Status-Bubble auf Home)."
                    wrapMode: Text.WordWrap
                    font.pixelSize: 11; color: Theme.secondaryText
                }
            }
        }

        Divider {}

        Column {
            width: column.width
            spacing: Theme.spacingMedium
            SectionHeader { symbol: "person.wave.2.fill"; tint: Theme.systemPink; title: "Eigene Stimme" }
            MaterialPanel {
                objectName: "ownVoiceCard"
                readonly property bool enrolled: ai.ownVoiceEnrolled
                width: column.width
                height: Math.max(36, voiceTexts.implicitHeight) + 2 * Theme.spacingMedium
                Rectangle {
                    id: badge
                    x: Theme.spacingMedium
                    y: Theme.spacingMedium
                    width: 36; height: 36; radius: 18
                    readonly property color tint: ai.ownVoiceEnrolled ? Theme.systemGreen
                                                : ai.ownVoiceFailure !== "" ? Theme.systemOrange : Theme.secondaryText
                    color: Theme.alpha(tint, 0.18)
                    Symbol {
                        anchors.centerIn: parent
                        name: ai.ownVoiceEnrolled ? "checkmark.seal.fill"
                              : ai.ownVoiceFailure !== "" ? "exclamationmark.triangle.fill" : "mic.slash"
                        size: 14
                        color: badge.tint
                    }
                }
                Column {
                    id: voiceTexts
                    anchors.left: badge.right
                    anchors.leftMargin: Theme.spacingMedium
                    anchors.right: voiceButtons.left
                    anchors.rightMargin: Theme.spacingSmall
                    y: Theme.spacingMedium
                    spacing: 2
                    Text {
                        objectName: "ownVoiceTitle"
                        // An attempt that failed says so; the card would otherwise look as if none had run.
                        text: ai.ownVoiceEnrolled ? "Stimme registriert"
                              : ai.ownVoiceFailure !== "" ? "Registrierung fehlgeschlagen" : "Noch nicht registriert"
                        font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText
                    }
                    Text {
                        objectName: "ownVoiceSubtitle"
                        width: parent.width
                        text: ai.ownVoiceEnrolled ? "Du wirst in jedem Meeting als „You“ erkannt."
                              : ai.ownVoiceFailure !== "" ? ai.ownVoiceFailure
                              : "30 Sekunden Aufnahme, danach erkennt Parlora dich automatisch."
                        wrapMode: Text.WordWrap
                        font.pixelSize: 11; color: Theme.secondaryText
                    }
                }
                Row {
                    id: voiceButtons
                    anchors.right: parent.right
                    anchors.rightMargin: Theme.spacingMedium
                    y: Theme.spacingMedium
                    spacing: Theme.spacingSmall
                    Button {
                        objectName: "ownVoiceRecord"
                        text: ai.ownVoiceEnrolled ? "Neu aufnehmen" : "Aufnehmen"
                        font.pixelSize: 12
                        palette.button: Theme.quaternaryFill
                        palette.buttonText: Theme.primaryText
                        onClicked: tab.showingEnrollment = true
                    }
                    Button {
                        objectName: "ownVoiceRemove"
                        visible: ai.ownVoiceEnrolled
                        text: "Entfernen"
                        font.pixelSize: 12
                        palette.button: Theme.quaternaryFill
                        palette.buttonText: Theme.systemRed
                        onClicked: ai.removeOwnVoice()
                    }
                }
            }
            // The speaker models' first-use download, or why it failed and what to do.
            Text {
                objectName: "speakerModelInstall"
                visible: ai.speakerModelInstalling
                width: column.width
                text: ai.speakerModelProgressText
                font.pixelSize: 11; color: Theme.secondaryText
            }
            Column {
                objectName: "speakerModelProblem"
                visible: ai.speakerModelProblem !== "" && !ai.speakerModelInstalling
                width: column.width
                spacing: Theme.spacingSmall
                Text {
                    width: parent.width
                    text: ai.speakerModelProblem
                    wrapMode: Text.WordWrap
                    textFormat: Text.PlainText
                    font.pixelSize: 11; color: Theme.systemOrange
                }
                Text {
                    objectName: "speakerModelRetryNote"
                    visible: ai.speakerModelRetryNote !== "" && !ai.speakerModelRetrying
                    width: parent.width
                    text: ai.speakerModelRetryNote
                    font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemOrange
                }
                Button {
                    objectName: "speakerModelRetry"
                    text: ai.speakerModelRetrying ? "Wird versucht …" : "Erneut versuchen"
                    enabled: !ai.speakerModelRetrying
                    font.pixelSize: 12
                    palette.button: Theme.quaternaryFill
                    palette.buttonText: Theme.primaryText
                    onClicked: ai.retrySpeakerModels()
                }
            }
        }

        Divider {}

        Column {
            width: column.width
            spacing: Theme.spacingMedium
            SectionHeader { symbol: "antenna.radiowaves.left.and.right"; tint: Theme.systemCyan; title: "KI-Backend" }
            Repeater {
                model: tab.backends
                Rectangle {
                    id: card
                    required property var modelData
                    readonly property bool selected: settings.llmBackend === modelData.raw
                    objectName: "backend-" + modelData.raw
                    width: column.width
                    height: texts.implicitHeight + 2 * Theme.spacingMedium
                    radius: Theme.radiusMedium
                    color: selected ? Theme.alpha(Theme.accent, 0.10) : Theme.ultraThinMaterial
                    border.width: 1
                    border.color: selected ? Theme.alpha(Theme.accent, 0.40) : Qt.rgba(1, 1, 1, 0.08)
                    Symbol {
                        id: radio
                        x: Theme.spacingMedium
                        y: Theme.spacingMedium + 2
                        name: card.selected ? "largecircle.fill.circle" : "circle"
                        size: 16
                        color: card.selected ? Theme.accent : Theme.secondaryText
                    }
                    Column {
                        id: texts
                        anchors.left: radio.right
                        anchors.leftMargin: Theme.spacingMedium
                        y: Theme.spacingMedium
                        spacing: 2
                        Text { text: card.modelData.title; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
                        Text { text: card.modelData.subtitle; font.pixelSize: 11; color: Theme.secondaryText }
                    }
                    MouseArea { anchors.fill: parent; onClicked: settings.llmBackend = card.modelData.raw }
                }
            }
        }

        Divider {}

        Column {
            visible: settings.llmBackend === "azureOpenAI"
            width: column.width
            spacing: Theme.spacingMedium
            SectionHeader { symbol: "cloud.fill"; tint: Theme.systemBlue; title: "Azure OpenAI" }
            Loader {
                width: column.width
                active: settings.llmBackend === "azureOpenAI"
                sourceComponent: AzureConfigForm { objectName: "azureForm"; services: tab.services }
            }
        }
        Loader {
            objectName: "ollamaPickerLoader"
            width: column.width
            // One picker for both Ollama variants: switching between them refreshes it.
            active: settings.llmBackend !== "azureOpenAI"
            sourceComponent: OllamaModelPicker {
                objectName: "ollamaPicker"
                services: tab.services
                isRemote: settings.llmBackend === "remoteOllama"
            }
        }
    }

    Loader {
        objectName: "enrollmentSheetLoader"
        active: tab.showingEnrollment
        sourceComponent: VoiceEnrollmentSheet {
            id: sheet
            services: tab.services
            tickIntervalMs: tab.enrollmentTickMs
            visible: true
            onClosing: tab.showingEnrollment = false
            onEnrolled: {
                tab.showingEnrollment = false
                ai.ownVoiceEnrolledAgain()
            }
            onSkipped: tab.showingEnrollment = false
            // The window behind it closing (its close button, the desktop) ends the sheet with it, at
            // once: a recording of the voice is cancelled, and the window's close goes on as usual,
            // or asks what it asks while a meeting records, which must not lie behind the sheet.
            Connections {
                target: tab.Window.window
                function onClosing() { sheet.close() }
            }
            // The card behind the sheet keeps the reason when the sheet is closed.
            Connections {
                target: sheet.enrollment
                function onStateChanged() {
                    if (sheet.enrollment.state === "failed")
                        ai.noteEnrollmentFailed(sheet.enrollment.message)
                }
            }
        }
    }
}
