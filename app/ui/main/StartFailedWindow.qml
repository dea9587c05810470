import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// What a start that cannot come up says before it ends (its lock file cannot be made): started from
// the desktop, it has no terminal that would show why. Closing it ends the start.
Window {
    id: window
    objectName: "startFailedWindow"
    // What the window says: "Parlora kann nicht starten: …".
    required property string text
    visible: true
    title: "Parlora"
    WindowFit { window: window; width: 460; height: failedColumn.implicitHeight + 2 * Theme.spacingXLarge }
    color: Theme.windowBackground

    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: window.close()
    }
    // The program's quit, as in its main window; here it ends the start.
    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: window.close()
    }

    Column {
        id: failedColumn
        anchors.centerIn: parent
        width: parent.width - 2 * Theme.spacingXLarge
        spacing: Theme.spacingLarge
        Symbol {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "exclamationmark.triangle.fill"
            size: 32
            color: Theme.systemOrange
        }
        Text {
            objectName: "startFailedText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            // A long path breaks where it must.
            wrapMode: Text.Wrap
            lineHeight: 1.15
            text: window.text
            font.pixelSize: 14
            color: Theme.primaryText
        }
        Button {
            objectName: "startFailedClose"
            anchors.horizontalCenter: parent.horizontalCenter
            focus: true
            text: "Schließen"
            leftPadding: 12
            rightPadding: 12
            palette.button: Theme.accent
            palette.buttonText: "#0b1a1b"
            onClicked: window.close()
            Keys.onReturnPressed: window.close()
            Keys.onEnterPressed: window.close()
            // Escape as well, by the same road as Return: where the window's shortcut does not take
            // it (a desktop that keeps no window of the program's active while the keyboard is here),
            // the key still reaches the button that has the focus.
            Keys.onEscapePressed: window.close()
        }
    }
}
