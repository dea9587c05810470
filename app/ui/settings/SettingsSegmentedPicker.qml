import QtQuick
import Parlora.Ui

// The switcher of the settings sections: one segment per section, the chosen one in the accent.
// The segments take no keyboard focus.
Rectangle {
    id: picker
    property int selected: SettingsSection.General
    signal picked(int section)

    implicitHeight: row.implicitHeight + 8
    radius: 10
    color: Qt.rgba(0, 0, 0, 0.18)

    Row {
        id: row
        anchors.fill: parent
        anchors.margins: 4
        spacing: 6
        Repeater {
            model: [SettingsSection.General, SettingsSection.Ai, SettingsSection.Privacy]
            Rectangle {
                id: segment
                required property int modelData
                readonly property bool current: picker.selected === modelData
                objectName: "settingsSegment-" + SettingsSection.rawValue(modelData)
                width: (row.width - 2 * row.spacing) / 3
                height: label.implicitHeight + 14
                radius: 8
                color: current ? Theme.alpha(Theme.accent, 0.18) : "transparent"
                border.width: 1
                border.color: current ? Theme.alpha(Theme.accent, 0.40) : Qt.rgba(1, 1, 1, 0.06)
                Behavior on color { ColorAnimation { duration: 180; easing.type: Easing.InOutQuad } }
                Behavior on border.color { ColorAnimation { duration: 180; easing.type: Easing.InOutQuad } }
                Row {
                    id: label
                    anchors.centerIn: parent
                    spacing: 6
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: SettingsSection.symbolName(segment.modelData)
                        size: 12
                        color: segment.current ? Theme.accent : Theme.secondaryText
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: SettingsSection.title(segment.modelData)
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: segment.current ? Theme.accent : Theme.secondaryText
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: picker.picked(segment.modelData)
                }
            }
        }
    }
}
