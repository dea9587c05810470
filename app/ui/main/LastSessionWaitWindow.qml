import QtQuick
import Parlora.Ui

// What a start shows while the last run of the program still saves its changes (its quit waits
// for a slow disk): the start comes up by itself once that run has ended. Closing it ends the start.
Window {
    id: window
    objectName: "lastSessionWaitWindow"
    // What the window says.
    required property string text
    visible: true
    title: "Parlora"
    WindowFit { window: window; width: 440; height: waitColumn.implicitHeight + 2 * Theme.spacingXLarge }
    color: Theme.windowBackground

    // The program's quit, as in its main window; here it ends the start.
    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: window.close()
    }

    Column {
        id: waitColumn
        anchors.centerIn: parent
        width: parent.width - 2 * Theme.spacingXLarge
        spacing: Theme.spacingLarge
        ArcSpinner {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 28
            running: window.visible
        }
        Text {
            objectName: "lastSessionWaitText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.15
            text: window.text
            font.pixelSize: 14
            color: Theme.primaryText
        }
    }
}
