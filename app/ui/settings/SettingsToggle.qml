import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// A labelled switch of a settings form; its explanation shows when the pointer rests on it.
Item {
    id: toggle
    property string text
    property string help
    property bool checked
    signal toggled(bool on)

    implicitHeight: Math.max(label.implicitHeight, control.implicitHeight)
    width: parent ? parent.width : implicitWidth

    Text {
        id: label
        anchors.left: parent.left
        anchors.right: control.left
        anchors.rightMargin: Theme.spacingSmall
        anchors.verticalCenter: parent.verticalCenter
        text: toggle.text
        wrapMode: Text.WordWrap
        font.pixelSize: 13
        color: toggle.enabled ? Theme.primaryText : Theme.secondaryText
    }
    Switch {
        id: control
        objectName: toggle.objectName + "-switch"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: toggle.checked
        focusPolicy: Qt.NoFocus
        // On reads as on: an accent track; off is a dim one (the style's own colours put the on
        // state darker than the off state on a dark window).
        palette.dark: Theme.accent
        palette.midlight: Qt.rgba(1, 1, 1, 0.16)
        palette.window: "#f2f2f2"
        palette.light: "#d0d0d0"
        onToggled: {
            toggle.toggled(checked)
            // The switch shows what the owner holds afterwards (a refused change springs back).
            checked = Qt.binding(() => toggle.checked)
        }
    }
    HoverHandler { id: hover }
    ToolTip.visible: toggle.help !== "" && hover.hovered
    ToolTip.delay: 600
    ToolTip.text: toggle.help
}
