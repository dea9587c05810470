import QtQuick
import QtQuick.Controls
import Parlora.Ui

// The meeting title as a large text that becomes a field when clicked: Enter and focus loss keep
// the trimmed text, Escape puts the title back, a blank text is never sent.
TextField {
    id: field
    objectName: "editableTitle"
    property string title
    // Returns {"revert": bool, "commit": text or absent} for a draft (the model's rule).
    property var rule: null
    signal committed(string title)

    placeholderText: "Meeting-Titel"
    font.pixelSize: 32
    font.bold: true
    // Unless it is edited, the title is drawn by the label below: the field would show a long
    // title's end, scrolled to where its cursor stands, and cut off its beginning.
    color: activeFocus ? Theme.primaryText : "transparent"
    placeholderTextColor: Theme.secondaryText
    leftPadding: activeFocus ? 6 : 0
    rightPadding: activeFocus ? 6 : 0
    topPadding: 2
    bottomPadding: 2
    selectByMouse: true
    ToolTip.visible: hovered && !activeFocus
    ToolTip.delay: 600
    ToolTip.text: "Klick zum Umbenennen · Enter speichert · Esc verwirft"
    background: Rectangle {
        radius: 6
        color: field.activeFocus ? Theme.alpha(Theme.accent, 0.10) : "transparent"
        border.width: 1
        border.color: field.activeFocus ? Theme.alpha(Theme.accent, 0.4) : "transparent"
    }
    Text {
        objectName: "editableTitleShown"
        visible: !field.activeFocus
        x: field.leftPadding
        y: field.topPadding
        width: field.width - field.leftPadding - field.rightPadding
        height: field.height - field.topPadding - field.bottomPadding
        verticalAlignment: Text.AlignVCenter
        text: field.text
        elide: Text.ElideRight
        font: field.font
        color: Theme.primaryText
    }
    Component.onCompleted: text = title
    onTitleChanged: if (!activeFocus) text = title

    function commit() {
        if (!rule)
            return
        const outcome = rule(text, title)
        if (outcome.revert) {
            text = title
            return
        }
        if (outcome.commit !== undefined)
            committed(outcome.commit)
        focus = false
    }
    function discard() {
        text = title
        focus = false
    }
    onAccepted: commit()
    Keys.onEscapePressed: discard()
    onActiveFocusChanged: if (!activeFocus) commit()
}
