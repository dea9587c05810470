import QtQuick
import Parlora.Ui

// The onboarding's main buttons: white semibold title on an accent-gradient capsule, 44 high. Tab
// reaches them, Space and Return press them, and the focus is drawn around the capsule.
Item {
    id: button
    property string text
    property real buttonWidth: 160
    signal clicked()
    implicitWidth: buttonWidth
    implicitHeight: 44
    activeFocusOnTab: true
    Keys.forwardTo: keys
    ButtonKeys { id: keys; onPressed: button.clicked() }
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.lighter(Theme.accent, 1.12) }
            GradientStop { position: 1; color: Qt.darker(Theme.accent, 1.12) }
        }
    }
    Text {
        anchors.centerIn: parent
        text: button.text
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: "white"
    }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: button.clicked() }
    FocusRing { objectName: button.objectName + "Focus"; targetRadius: button.height / 2 }
}
