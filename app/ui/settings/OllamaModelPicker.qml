import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The model an Ollama server runs for summaries, chat and the live agent: the server's state, a
// search over the catalogue, a typed tag to download, and one card per catalogue model. A click on
// a card chooses it ("ollamaModel"); "Herunterladen" pulls it onto the server, one at a time.
Column {
    id: picker
    property var services
    property bool isRemote: false
    readonly property alias model: vm
    spacing: Theme.spacingMedium

    SettingsStore { id: settings; services: picker.services }
    OllamaModelPickerModel { id: vm; services: picker.services; isRemote: picker.isRemote }
    // A change of the variant refreshes in the view model, once it asks the new server.
    Component.onCompleted: vm.refresh()

    Item {
        width: picker.width
        height: 20
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Symbol { anchors.verticalCenter: parent.verticalCenter; name: "sparkles"; size: 13; color: Theme.systemOrange; gradient: true }
            SectionLabel { anchors.verticalCenter: parent.verticalCenter; text: picker.isRemote ? "Remote Ollama-Modell" : "Lokales Ollama-Modell" }
        }
        Row {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 6; height: 6; radius: 3
                color: vm.reachable ? Theme.systemGreen : Theme.systemRed
            }
            Text {
                objectName: "ollamaConnection"
                text: vm.reachable ? "Verbunden" : "Offline"
                font.pixelSize: 11
                font.weight: Font.Medium
                color: Theme.secondaryText
            }
        }
    }

    Row {
        visible: picker.isRemote
        width: picker.width
        spacing: 6
        Symbol { anchors.verticalCenter: parent.verticalCenter; name: "link"; size: 12; color: Theme.secondaryText }
        TextField {
            id: urlField
            objectName: "remoteOllamaURL"
            anchors.verticalCenter: parent.verticalCenter
            width: picker.width - 18 - connectButton.width - 12
            text: settings.remoteOllamaURL
            placeholderText: "http://192.168.1.50:11434"
            font.pixelSize: 12
            font.family: "monospace"
            color: Theme.primaryText
            placeholderTextColor: Theme.secondaryText
            selectByMouse: true
            background: Rectangle { radius: 5; color: Theme.ultraThinMaterial; border.width: 1; border.color: Qt.rgba(1, 1, 1, 0.15) }
            onTextEdited: settings.remoteOllamaURL = text
        }
        Button {
            id: connectButton
            objectName: "ollamaConnect"
            anchors.verticalCenter: parent.verticalCenter
            text: "Verbinden"
            font.pixelSize: 12
            palette.button: Theme.quaternaryFill
            palette.buttonText: Theme.primaryText
            onClicked: vm.refresh()
        }
    }

    // The local server's address cannot be used: said once, with the address and what is wrong
    // with it, instead of advice to install a server that could not be reached there either.
    Rectangle {
        objectName: "serverProblemBanner"
        visible: vm.serverProblem !== ""
        width: picker.width
        height: problemRow.implicitHeight + 16
        radius: 6
        color: Theme.alpha(Theme.systemRed, 0.10)
        Row {
            id: problemRow
            x: 8; y: 8
            width: parent.width - 16
            spacing: 6
            Symbol { id: problemSymbol; name: "exclamationmark.triangle.fill"; size: 11; color: Theme.systemRed }
            TextEdit {
                objectName: "serverProblem"
                width: parent.width - problemSymbol.width - parent.spacing
                text: vm.serverProblem
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                font.pixelSize: 11
                font.weight: Font.Medium
                color: Theme.systemRed
                selectionColor: Theme.alpha(Theme.accent, 0.5)
            }
        }
    }

    Rectangle {
        objectName: "pullErrorBanner"
        visible: vm.pullError !== ""
        width: picker.width
        height: errorText.implicitHeight + 16
        radius: 6
        color: Theme.alpha(Theme.systemRed, 0.10)
        Text {
            id: errorText
            objectName: "pullError"
            x: 8; y: 8
            width: parent.width - 16
            text: vm.pullError
            wrapMode: Text.Wrap
            font.pixelSize: 11
            font.weight: Font.Medium
            color: Theme.systemRed
        }
    }

    // The chosen model is not on the server: said before a summary or a chat is refused for it.
    Rectangle {
        objectName: "selectedModelMissingBanner"
        visible: vm.selectedMissing
        width: picker.width
        height: missingRow.implicitHeight + 16
        radius: 6
        color: Theme.alpha(Theme.systemOrange, 0.12)
        Row {
            id: missingRow
            x: 8; y: 8
            width: parent.width - 16
            spacing: 6
            Symbol { id: missingSymbol; name: "exclamationmark.triangle.fill"; size: 11; color: Theme.systemOrange }
            Text {
                objectName: "selectedModelMissing"
                width: parent.width - missingSymbol.width - parent.spacing
                text: vm.selectedMissingText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                font.weight: Font.Medium
                color: Theme.systemOrange
            }
        }
    }

    Rectangle {
        width: picker.width
        height: searchField.implicitHeight + 4
        radius: Theme.radiusSmall
        color: Theme.ultraThinMaterial
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.08)
        Symbol {
            id: glass
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            name: "magnifyingglass"; size: 12; color: Theme.secondaryText
        }
        TextField {
            id: searchField
            objectName: "ollamaSearch"
            anchors.left: glass.right
            anchors.leftMargin: 6
            anchors.right: clear.left
            anchors.verticalCenter: parent.verticalCenter
            text: vm.searchQuery
            placeholderText: "Modell suchen oder Tag eingeben (z.B. deepseek-r1:8b) …"
            font.pixelSize: 12
            color: Theme.primaryText
            placeholderTextColor: Theme.secondaryText
            selectByMouse: true
            background: Item {}
            onTextEdited: vm.searchQuery = text
        }
        Symbol {
            id: clear
            objectName: "ollamaSearchClear"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            visible: vm.searchQuery !== ""
            width: visible ? 14 : 0
            name: "xmark.circle.fill"; size: 12; color: Theme.secondaryText
            MouseArea { anchors.fill: parent; anchors.margins: -4; onClicked: vm.searchQuery = "" }
        }
    }

    Rectangle {
        id: customCard
        objectName: "customTagCard"
        visible: vm.customTag !== ""
        width: picker.width
        height: customColumn.implicitHeight + 2 * Theme.spacingMedium
        radius: Theme.radiusMedium
        color: Theme.ultraThinMaterial
        border.width: 1
        border.color: Theme.alpha(Theme.accent, 0.40)
        Symbol {
            x: Theme.spacingMedium + 4
            y: Theme.spacingMedium + 2
            name: "shippingbox.fill"; size: 14; color: Theme.accent; gradient: true
        }
        Column {
            id: customColumn
            x: Theme.spacingMedium + 22 + Theme.spacingMedium
            y: Theme.spacingMedium
            width: parent.width - x - Theme.spacingMedium
            spacing: 4
            Text { text: vm.customTag; font.pixelSize: 13; font.weight: Font.DemiBold; font.family: "monospace"; color: Theme.primaryText }
            Text {
                width: parent.width
                text: "Jeder Tag aus der Ollama-Bibliothek (ollama.com/library) lässt sich installieren."
                elide: Text.ElideRight
                font.pixelSize: 11
                color: Theme.secondaryText
            }
            ModelStateLine {
                width: parent.width
                tag: vm.customTag
                installedText: "Bereits installiert"
                installed: vm.customTagInstalled
                unreachableText: vm.serverProblem !== "" ? "Adresse nicht nutzbar (siehe oben)" : "Ollama-Daemon nicht erreichbar"
                unreachableSymbol: false
                stateName: "customTag"
                vm: picker.model
            }
        }
    }

    // What the server holds beyond the catalogue: chosen with a click like a catalogue model.
    Repeater {
        model: vm.serverModels
        Rectangle {
            id: serverCard
            required property var modelData
            objectName: "serverCard-" + modelData.tag
            readonly property bool selected: modelData.selected
            width: picker.width
            height: serverColumn.implicitHeight + 2 * Theme.spacingMedium
            radius: Theme.radiusMedium
            color: selected ? Theme.alpha(Theme.accent, 0.10) : Theme.ultraThinMaterial
            border.width: 1
            border.color: selected ? Theme.alpha(Theme.accent, 0.40) : Qt.rgba(1, 1, 1, 0.08)
            MouseArea { anchors.fill: parent; onClicked: vm.select(serverCard.modelData.tag) }
            Symbol {
                x: Theme.spacingMedium
                y: Theme.spacingMedium + 2
                name: serverCard.selected ? "largecircle.fill.circle" : "circle"
                size: 16
                color: serverCard.selected ? Theme.accent : Theme.secondaryText
            }
            Column {
                id: serverColumn
                x: Theme.spacingMedium + 16 + Theme.spacingMedium
                y: Theme.spacingMedium
                width: parent.width - x - Theme.spacingMedium
                spacing: 6
                Text {
                    width: parent.width
                    text: serverCard.modelData.tag
                    elide: Text.ElideRight
                    font.pixelSize: 13; font.weight: Font.DemiBold; font.family: "monospace"; color: Theme.primaryText
                }
                Text {
                    width: parent.width
                    text: picker.isRemote ? "Auf dem Remote-Server installiert." : "Auf diesem Computer installiert."
                    font.pixelSize: 11; color: Theme.secondaryText
                }
                Row {
                    spacing: 4
                    Symbol { anchors.verticalCenter: parent.verticalCenter; name: "checkmark.circle.fill"; size: 11; color: Theme.systemGreen }
                    Text {
                        objectName: "server-" + serverCard.modelData.tag + "-installed"
                        text: "Installiert"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemGreen
                    }
                }
            }
        }
    }

    Repeater {
        model: vm.catalog
        Rectangle {
            id: card
            required property var modelData
            objectName: "ollamaCard-" + modelData.tag
            readonly property bool selected: modelData.selected
            width: picker.width
            height: cardColumn.implicitHeight + 2 * Theme.spacingMedium
            radius: Theme.radiusMedium
            color: selected ? Theme.alpha(Theme.accent, 0.10) : Theme.ultraThinMaterial
            border.width: 1
            border.color: selected ? Theme.alpha(Theme.accent, 0.40) : Qt.rgba(1, 1, 1, 0.08)
            MouseArea { anchors.fill: parent; onClicked: vm.select(card.modelData.tag) }
            Symbol {
                x: Theme.spacingMedium
                y: Theme.spacingMedium + 2
                name: card.selected ? "largecircle.fill.circle" : "circle"
                size: 16
                color: card.selected ? Theme.accent : Theme.secondaryText
            }
            Column {
                id: cardColumn
                x: Theme.spacingMedium + 16 + Theme.spacingMedium
                y: Theme.spacingMedium
                width: parent.width - x - Theme.spacingMedium
                spacing: 6
                Item {
                    width: parent.width
                    height: title.implicitHeight
                    Text { id: title; text: card.modelData.title; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
                    Text {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.modelData.sizeText
                        font.pixelSize: 11; font.family: "monospace"; color: Theme.secondaryText
                    }
                }
                Text { width: parent.width; text: card.modelData.description; wrapMode: Text.WordWrap; font.pixelSize: 11; color: Theme.secondaryText }
                Row {
                    visible: card.modelData.missing
                    spacing: 4
                    Symbol { anchors.verticalCenter: parent.verticalCenter; name: "exclamationmark.triangle.fill"; size: 11; color: Theme.systemOrange }
                    Text {
                        objectName: "card-" + card.modelData.tag + "-missing"
                        text: picker.isRemote ? "Gewählt, aber nicht auf diesem Server" : "Gewählt, aber nicht installiert"
                        font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemOrange
                    }
                }
                ModelStateLine {
                    width: parent.width
                    tag: card.modelData.tag
                    installedText: "Installiert"
                    installed: card.modelData.installed
                    unreachableText: picker.isRemote ? "Remote-Server nicht erreichbar."
                                   : vm.serverProblem !== "" ? "Adresse nicht nutzbar (siehe oben)."
                                   : "Ollama nicht installiert. curl -fsSL https://ollama.com/install.sh | sh"
                    unreachableSymbol: true
                    stateName: "card-" + card.modelData.tag
                    vm: picker.model
                }
            }
        }
    }

    // The state of one model: its download, "installed", the download button or why there is none.
    component ModelStateLine: Item {
        id: line
        property string tag
        property string installedText
        property bool installed
        property string unreachableText
        property bool unreachableSymbol
        property string stateName
        required property var vm
        readonly property bool pulling: line.vm.pullingTag !== "" && line.vm.pullingTag === tag
        implicitHeight: pulling ? progressRow.implicitHeight : installed ? installedRow.implicitHeight
                      : line.vm.reachable ? download.implicitHeight : unreachableRow.implicitHeight
        height: implicitHeight
        Row {
            id: progressRow
            visible: line.pulling
            width: line.width
            spacing: 8
            ProgressBlock {
                objectName: line.stateName + "-progress"
                width: line.width - cancel.width - 8
                value: line.vm.pullProgress
                text: line.vm.progressText
            }
            CapsuleButton {
                id: cancel
                objectName: line.stateName + "-cancel"
                text: "Abbrechen"
                tint: Theme.recording
                onClicked: line.vm.cancelPull()
            }
        }
        Row {
            id: installedRow
            visible: !line.pulling && line.installed
            spacing: 4
            Symbol { anchors.verticalCenter: parent.verticalCenter; name: "checkmark.circle.fill"; size: 11; color: Theme.systemGreen }
            Text {
                objectName: line.stateName + "-installed"
                text: line.installedText; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.systemGreen
            }
        }
        CapsuleButton {
            id: download
            objectName: line.stateName + "-download"
            visible: !line.pulling && !line.installed && line.vm.reachable
            enabled: line.vm.pullingTag === ""
            text: "Herunterladen"
            onClicked: line.vm.pull(line.tag)
        }
        Row {
            id: unreachableRow
            visible: !line.pulling && !line.installed && !line.vm.reachable
            width: line.width
            spacing: 4
            Symbol {
                visible: line.unreachableSymbol
                anchors.verticalCenter: parent.verticalCenter
                name: "exclamationmark.triangle.fill"; size: 11; color: Theme.systemOrange
            }
            Text {
                objectName: line.stateName + "-unreachable"
                width: parent.width - 15
                text: line.unreachableText; wrapMode: Text.Wrap; font.pixelSize: 11; color: Theme.systemOrange
            }
        }
    }
}
