import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The language models of the local Ollama server: choose the one summaries use, download catalogue
// models with their progress. "Weiter" moves on whatever happened here; it has the keys when the page
// comes, and Tab goes through the rows (Space or Return chooses one) and their buttons.
FocusScope {
    id: step
    property var services
    readonly property alias model: vm
    signal advance()

    OllamaModelPickerModel {
        id: vm
        objectName: "modelsStepModel"
        services: step.services
        isRemote: false
        connectingStatus: "Verbinden…"
        failureLogPrefix: "Onboarding pull failed: "
    }
    AISettingsModel { id: ai; services: step.services }
    readonly property var whisper: ai.baseModel.status !== undefined ? ai.baseModel : null
    Component.onCompleted: vm.refresh()

    Column {
        id: header
        anchors.top: parent.top
        anchors.topMargin: Theme.spacingLarge
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 6
        Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: "shippingbox.fill"; size: 40; color: Theme.accent; gradient: true }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "KI-Modelle"; font.pixelSize: 26; font.bold: true; color: Theme.primaryText }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Wähle ein Modell für Zusammenfassungen — alles bleibt lokal."
            font.pixelSize: 13; color: Theme.secondaryText
        }
    }

    Flickable {
        id: list
        anchors.top: header.bottom
        anchors.topMargin: Theme.spacingLarge
        anchors.bottom: footer.top
        anchors.bottomMargin: Theme.spacingLarge
        anchors.left: parent.left
        anchors.right: parent.right
        contentHeight: rows.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: rows
            x: Theme.spacingXLarge
            width: list.width - 2 * Theme.spacingXLarge
            spacing: Theme.spacingMedium

            // The speech model: nothing ships with the program here, so the row says where Base
            // comes from, shows its download and says what to do when it fails.
            MaterialPanel {
                id: whisperRow
                objectName: "whisperRow"
                readonly property string status: step.whisper !== null ? step.whisper.status : "absent"
                readonly property bool present: status === "present"
                width: rows.width
                height: Math.max(36, whisperTexts.implicitHeight) + 2 * Theme.spacingMedium
                border.color: present ? Theme.alpha(Theme.systemGreen, 0.30)
                            : status === "failed" ? Theme.alpha(Theme.systemRed, 0.30) : Qt.rgba(1, 1, 1, 0.08)
                Rectangle {
                    id: whisperBadge
                    x: Theme.spacingMedium; y: Theme.spacingMedium
                    width: 36; height: 36; radius: 18
                    color: Theme.alpha(whisperRow.present ? Theme.systemGreen
                                       : whisperRow.status === "failed" ? Theme.systemRed : Theme.accent, 0.18)
                    Symbol {
                        anchors.centerIn: parent
                        name: whisperRow.present ? "checkmark.seal.fill"
                            : whisperRow.status === "failed" ? "exclamationmark.triangle.fill" : "arrow.down.circle.fill"
                        size: 15
                        color: whisperRow.present ? Theme.systemGreen
                             : whisperRow.status === "failed" ? Theme.systemRed : Theme.accent
                    }
                }
                Column {
                    id: whisperTexts
                    anchors.left: whisperBadge.right
                    anchors.leftMargin: Theme.spacingMedium
                    anchors.right: parent.right
                    anchors.rightMargin: Theme.spacingMedium + 20
                    y: Theme.spacingMedium
                    spacing: 4
                    Text { text: "Whisper · Transkription"; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
                    Text {
                        objectName: "whisperRowText"
                        visible: whisperRow.status === "present" || whisperRow.status === "absent"
                        width: parent.width
                        wrapMode: Text.WordWrap
                        text: !whisperRow.present
                              ? "Wird beim ersten Transkribieren geladen (140 MB, einmalig)."
                              : step.whisper.statusText === "In der App"
                                ? "Bereits in der App enthalten (140 MB) — kein Download nötig."
                                : "Bereits heruntergeladen (140 MB) — kein Download nötig."
                        font.pixelSize: 11; color: Theme.secondaryText
                    }
                    CapsuleButton {
                        objectName: "whisperLoadNow"
                        visible: whisperRow.status === "absent"
                        text: "Jetzt laden"
                        symbol: "arrow.down.circle.fill"
                        onClicked: ai.selectModel(step.whisper.raw)
                    }
                    ProgressBlock {
                        objectName: "whisperProgress"
                        visible: whisperRow.status === "loading"
                        width: parent.width
                        value: step.whisper !== null ? step.whisper.progress : 0
                        running: step.whisper !== null && step.whisper.receiving === true
                        text: visible ? step.whisper.statusText : ""
                    }
                    CapsuleButton {
                        objectName: "whisperCancel"
                        visible: whisperRow.status === "loading"
                        text: "Abbrechen"
                        tint: Theme.recording
                        onClicked: ai.cancelLoading()
                    }
                    // Selectable: its last lines are a command to copy into a terminal.
                    TextEdit {
                        objectName: "whisperError"
                        visible: whisperRow.status === "failed"
                        width: parent.width
                        text: visible ? step.whisper.statusText : ""
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 11; color: Theme.secondaryText
                        selectionColor: Theme.alpha(Theme.accent, 0.5)
                    }
                    CapsuleButton {
                        objectName: "whisperRetry"
                        visible: whisperRow.status === "failed"
                        text: "Erneut versuchen"
                        onClicked: ai.retry()
                    }
                }
                Text {
                    visible: whisperRow.present
                    anchors.right: parent.right
                    anchors.rightMargin: Theme.spacingMedium
                    y: Theme.spacingMedium
                    text: "✓"; font.pixelSize: 14; font.bold: true; color: Theme.systemGreen
                }
            }

            Repeater {
                model: vm.catalog
                Rectangle {
                    id: row
                    required property var modelData
                    objectName: "modelRow-" + modelData.tag
                    readonly property bool selected: modelData.selected
                    readonly property bool pulling: vm.pullingTag === modelData.tag
                    width: rows.width
                    height: rowColumn.implicitHeight + 2 * Theme.spacingMedium
                    radius: Theme.radiusMedium
                    color: selected ? Theme.alpha(Theme.accent, 0.08) : Theme.ultraThinMaterial
                    border.width: 1
                    border.color: selected ? Theme.alpha(Theme.accent, 0.40) : Qt.rgba(1, 1, 1, 0.08)
                    MouseArea { anchors.fill: parent; onClicked: vm.select(row.modelData.tag) }
                    activeFocusOnTab: true
                    Keys.forwardTo: rowKeys
                    ButtonKeys { id: rowKeys; onPressed: vm.select(row.modelData.tag) }
                    FocusRing { objectName: row.objectName + "Focus"; targetRadius: row.radius }
                    Symbol {
                        x: Theme.spacingMedium; y: Theme.spacingMedium + 2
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
                            height: titleRow.implicitHeight
                            Row {
                                id: titleRow
                                spacing: 6
                                Text { anchors.verticalCenter: parent.verticalCenter; text: row.modelData.displayName; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
                                Rectangle {
                                    visible: row.modelData.isRecommended
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: badgeText.implicitWidth + 12; height: badgeText.implicitHeight + 4
                                    radius: height / 2
                                    color: Theme.alpha(Theme.accent, 0.18)
                                    Text { id: badgeText; anchors.centerIn: parent; text: "Empfohlen"; font.pixelSize: 10; font.bold: true; color: Theme.accent }
                                }
                            }
                            Text {
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.modelData.sizeText
                                font.pixelSize: 11; font.weight: Font.Medium; font.family: "monospace"; color: Theme.secondaryText
                            }
                        }
                        Text { width: parent.width; text: row.modelData.description; wrapMode: Text.WordWrap; font.pixelSize: 11; color: Theme.secondaryText }
                        Row {
                            visible: row.pulling
                            width: parent.width
                            spacing: 8
                            ProgressBlock {
                                objectName: row.objectName + "-progress"
                                width: parent.width - cancelPull.width - 8
                                value: vm.pullProgress
                                text: vm.progressText
                            }
                            CapsuleButton {
                                id: cancelPull
                                objectName: row.objectName + "-cancel"
                                text: "Abbrechen"
                                tint: Theme.recording
                                onClicked: vm.cancelPull()
                            }
                        }
                        Row {
                            visible: !row.pulling && row.modelData.installed
                            spacing: 4
                            Symbol { anchors.verticalCenter: parent.verticalCenter; name: "checkmark.circle.fill"; size: 11; color: Theme.systemGreen }
                            Text { objectName: row.objectName + "-installed"; text: "Installiert"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemGreen }
                        }
                        CapsuleButton {
                            objectName: row.objectName + "-download"
                            visible: !row.pulling && !row.modelData.installed && vm.reachable
                            enabled: vm.pullingTag === ""
                            text: "Herunterladen"
                            onClicked: vm.pull(row.modelData.tag)
                        }
                        Text {
                            objectName: row.objectName + "-inactive"
                            visible: !row.pulling && !row.modelData.installed && !vm.reachable
                            text: "Ollama-Daemon nicht aktiv"
                            font.pixelSize: 11; color: Theme.systemOrange
                        }
                    }
                }
            }
        }
    }

    Column {
        id: footer
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingLarge
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 2 * Theme.spacingXLarge
        spacing: 6
        Text {
            objectName: "modelsPullError"
            visible: vm.pullError !== ""
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: vm.pullError
            font.pixelSize: 11; font.weight: Font.Medium; color: Theme.systemRed
        }
        Row {
            objectName: "ollamaUnreachable"
            visible: !vm.reachable
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            Symbol { anchors.verticalCenter: parent.verticalCenter; name: "exclamationmark.triangle.fill"; size: 11; color: Theme.systemOrange }
            Text {
                objectName: "ollamaUnreachableText"
                anchors.verticalCenter: parent.verticalCenter
                // Wraps within the step instead of running past both edges of the window.
                width: Math.min(implicitWidth, parent.parent.width - 17)
                wrapMode: Text.WordWrap
                // An address that cannot be used is the cause, not a missing installation.
                text: vm.serverProblem !== "" ? vm.serverProblem
                    : "Ollama nicht erreichbar — bitte installieren via 'curl -fsSL https://ollama.com/install.sh | sh' oder https://ollama.com/download."
                font.pixelSize: 11; color: Theme.systemOrange
            }
        }
        PrimaryCapsuleButton {
            objectName: "modelsNext"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Weiter"
            buttonWidth: 200
            focus: true
            onClicked: step.advance()
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Du kannst die KI auch später in den Einstellungen wählen."
            font.pixelSize: 11; color: Theme.secondaryText; opacity: 0.7
        }
    }
}
