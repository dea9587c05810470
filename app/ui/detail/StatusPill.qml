import QtQuick
import Parlora.Ui

// The meeting's status as a coloured dot and word in a capsule.
Rectangle {
    id: pill
    property string text
    property string tone // "recording", "busy", "done", "failed", "interrupted" (the last two grey)
    readonly property color toneColor: tone === "recording" ? Theme.recording
                                     : tone === "busy" ? Theme.systemOrange
                                     : tone === "done" ? Theme.systemGreen : Theme.systemGrey
    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 10
    radius: height / 2
    color: Theme.alpha(toneColor, 0.12)
    border.width: 1
    border.color: Theme.alpha(toneColor, 0.25)
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle { width: 7; height: 7; radius: 3.5; color: pill.toneColor; anchors.verticalCenter: parent.verticalCenter }
        Text { text: pill.text; color: pill.toneColor; font.pixelSize: 11; font.weight: Font.DemiBold }
    }
}
