import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The AI section: the transcription language and the language-model back end, each written to
// its setting at once.
Flickable {
    id: tab
    property var services
    contentHeight: column.implicitHeight + 2 * Theme.spacingLarge
    clip: true

    SettingsStore { id: settings; services: tab.services }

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

    Column {
        id: column
        x: Theme.spacingLarge
        y: Theme.spacingLarge
        width: tab.width - 2 * Theme.spacingLarge
        spacing: Theme.spacingMedium

        SectionLabel { text: "Transkriptions-Modell" }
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

        SectionLabel { text: "KI-Backend" }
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
}
