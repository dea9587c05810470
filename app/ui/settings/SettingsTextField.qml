import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// One labelled input of a settings form: the label above a rounded-border field that writes its
// setting at each edit.
Column {
    id: row
    property string label
    property alias text: field.text
    property alias placeholder: field.placeholderText
    property bool monospaced: false
    property bool secret: false
    property string fieldName
    signal edited(string text)

    spacing: 4
    Text {
        text: row.label
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: Theme.secondaryText
    }
    TextField {
        id: field
        objectName: row.fieldName
        width: row.width
        font.pixelSize: 12
        font.family: row.monospaced ? "monospace" : font.family
        echoMode: row.secret ? TextInput.Password : TextInput.Normal
        color: Theme.primaryText
        placeholderTextColor: Theme.secondaryText
        selectByMouse: true
        background: Rectangle {
            radius: 5
            color: Theme.ultraThinMaterial
            border.width: 1
            border.color: field.activeFocus ? Theme.accent : Qt.rgba(1, 1, 1, 0.15)
        }
        onTextEdited: row.edited(text)
    }
}
