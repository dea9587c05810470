import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// A button of the window's questions (the quit's, the closing's while recording): the Basic style's,
// reached by Tab and pressed by Space, with the focus drawn around it.
Button {
    id: control
    focusPolicy: Qt.StrongFocus
    leftPadding: 12
    rightPadding: 12
    background: Rectangle {
        implicitWidth: 100
        implicitHeight: 40
        color: control.down ? Qt.darker(control.palette.button, 1.25) : control.palette.button
    }
    FocusRing { objectName: control.objectName + "Focus" }
}
