import QtQuick
import QtQuick.Controls
import Parlora.Ui

// Shown while the view model works on this meeting: the stage, a spinner and the streamed preview.
Rectangle {
    id: banner
    property string stage
    property string livePreview
    // Where the data goes, by the chosen language model (PrivacyNote.processingLine).
    property string privacyLine
    implicitHeight: column.implicitHeight + 32
    radius: 14
    color: Theme.ultraThinMaterial
    border.width: 1
    border.color: Theme.alpha(Theme.accent, 0.3)
    Column {
        id: column
        x: 16; y: 16
        width: parent.width - 32
        spacing: 8
        Row {
            spacing: Theme.spacingSmall
            ArcSpinner { anchors.verticalCenter: parent.verticalCenter; running: banner.visible }
            Column {
                spacing: 2
                anchors.verticalCenter: parent.verticalCenter
                Text { objectName: "processingStage"; text: banner.stage !== "" ? banner.stage : "Verarbeitung läuft…"; color: Theme.primaryText; font.pixelSize: 13; font.weight: Font.DemiBold }
                Text { objectName: "privacyLine"; text: banner.privacyLine; color: Theme.secondaryText; font.pixelSize: 11 }
            }
        }
        ScrollView {
            visible: banner.livePreview !== ""
            width: parent.width
            height: Math.min(80, preview.implicitHeight)
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            TextEdit {
                id: preview
                width: column.width
                text: banner.livePreview
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Theme.secondaryText
                font.family: "monospace"
                font.pixelSize: 11
            }
        }
    }
}
