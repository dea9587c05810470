import QtQuick
import Parlora.Ui

// The microphone and the system audio (the monitor of the sound server's output; no screen is
// recorded here): each card probes the sound server when asked; moving on never needs either. The
// main button has the keys when the page comes; Tab goes through the cards' "Erlauben", "Überspringen"
// and it.
FocusScope {
    id: step
    property var services
    readonly property alias probe: probe
    signal advance()

    PermissionsProbe { id: probe; objectName: "permissionsProbe"; services: step.services }
    Component.onCompleted: probe.checkAll()

    Column {
        anchors.centerIn: parent
        width: parent.width - 2 * Theme.spacingXLarge
        spacing: Theme.spacingLarge
        Column {
            width: parent.width
            spacing: Theme.spacingSmall
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Berechtigungen"; font.pixelSize: 28; font.bold: true; color: Theme.primaryText }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Parlora braucht zwei Dinge — beide bleiben rein lokal."
                font.pixelSize: 14; color: Theme.secondaryText
            }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(520, parent.width)
            spacing: Theme.spacingMedium
            PermissionCard {
                width: parent.width
                cardName: "micPermission"
                icon: "mic.fill"
                title: "Mikrofon"
                subtitle: "Nimmt deine eigene Stimme auf."
                granted: probe.micGranted
                isLoading: false
                onAction: probe.requestMic()
            }
            PermissionCard {
                width: parent.width
                cardName: "screenPermission"
                icon: "speaker.wave.2.fill"
                title: "System-Audio (Monitor des Sound-Servers)"
                subtitle: "Nimmt die Gegenseite (Teams/Zoom) über den Monitor der Audioausgabe auf (PulseAudio/PipeWire). Der Bildschirm wird nicht aufgenommen."
                granted: probe.screenGranted
                isLoading: probe.checkingScreen
                onAction: probe.requestScreenRecording()
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Theme.spacingMedium
            Text {
                id: skip
                objectName: "permissionsSkip"
                anchors.verticalCenter: parent.verticalCenter
                text: "Überspringen"
                font.pixelSize: 13; font.weight: Font.Medium; color: Theme.secondaryText
                MouseArea { anchors.fill: parent; anchors.margins: -6; onClicked: step.advance() }
                activeFocusOnTab: true
                Keys.forwardTo: skipKeys
                ButtonKeys { id: skipKeys; onPressed: step.advance() }
                FocusRing { objectName: "permissionsSkipFocus"; anchors.margins: -6; targetRadius: 4 }
            }
            PrimaryCapsuleButton {
                objectName: "permissionsNext"
                text: probe.micGranted && probe.screenGranted ? "Weiter" : "Trotzdem weiter"
                buttonWidth: 160
                focus: true
                onClicked: step.advance()
            }
        }
    }
}
