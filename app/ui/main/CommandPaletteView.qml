import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The command palette: a search field over the list of actions and recent meetings. The arrow keys
// move the highlight, Return runs it, Escape closes; a click runs a row. The keyboard stays in it
// while it shows.
Item {
    id: palette
    objectName: "commandPalette"
    required property var viewModel
    signal jumpSection(int section)
    signal close()

    implicitWidth: 600
    implicitHeight: column.implicitHeight
    KeyboardFence {}

    CommandPaletteModel {
        id: model
        viewModel: palette.viewModel
        onJumpRequested: (section) => palette.jumpSection(section)
        onCloseRequested: palette.close()
        onSelectionChanged: if (selection < count) list.positionViewAtIndex(selection, ListView.Center)
    }

    Rectangle {
        // The shadow: black at 40 %, 12 points down.
        anchors.fill: parent
        anchors.topMargin: 12
        anchors.bottomMargin: -12
        radius: Theme.radiusMedium
        color: Qt.rgba(0, 0, 0, 0.4)
    }
    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusMedium
        color: Theme.regularMaterial
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.1)
    }

    Column {
        id: column
        width: parent.width
        Item {
            width: parent.width
            height: field.implicitHeight + 2 * Theme.spacingMedium
            Row {
                anchors.fill: parent
                anchors.margins: Theme.spacingMedium
                spacing: Theme.spacingSmall
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "command"
                    size: 16
                    color: Theme.accent
                }
                TextField {
                    id: field
                    objectName: "paletteField"
                    width: parent.width - x
                    anchors.verticalCenter: parent.verticalCenter
                    background: null
                    padding: 0
                    font.pixelSize: 16
                    color: Theme.primaryText
                    placeholderText: "Suche, springe, agiere …"
                    placeholderTextColor: Theme.secondaryText
                    onTextChanged: model.query = text
                    Keys.onPressed: (event) => {
                        switch (event.key) {
                        case Qt.Key_Return:
                        case Qt.Key_Enter: model.activate(); break
                        case Qt.Key_Up: model.moveUp(); break
                        case Qt.Key_Down: model.moveDown(); break
                        case Qt.Key_Escape: palette.close(); break
                        default: return
                        }
                        event.accepted = true
                    }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Theme.divider }
        ListView {
            id: list
            objectName: "paletteList"
            width: parent.width
            height: Math.min(360, contentHeight)
            clip: true
            model: model
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
            delegate: Rectangle {
                required property int index
                required property string title
                required property string symbol
                required property bool highlighted
                width: ListView.view.width
                height: 24 + 2 * 8
                color: highlighted ? Theme.alpha(Theme.accent, 0.15) : "transparent"
                Row {
                    anchors.fill: parent
                    anchors.leftMargin: Theme.spacingMedium
                    anchors.rightMargin: Theme.spacingMedium
                    spacing: Theme.spacingSmall
                    Item {
                        width: 24; height: parent.height
                        Symbol {
                            anchors.centerIn: parent
                            name: symbol
                            size: 14
                            color: highlighted ? Theme.accent : Theme.secondaryText
                        }
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 24 - Theme.spacingSmall
                        text: title
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        font.weight: highlighted ? Font.DemiBold : Font.Normal
                        color: Theme.primaryText
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: model.perform(index)
                }
            }
        }
        // Where no action matches: one quiet line.
        Text {
            objectName: "paletteEmpty"
            visible: model.emptyText !== ""
            width: parent.width
            topPadding: Theme.spacingMedium
            bottomPadding: Theme.spacingMedium
            horizontalAlignment: Text.AlignHCenter
            text: model.emptyText
            font.pixelSize: 13
            color: Theme.secondaryText
        }
    }

    // The field takes the keyboard a moment after the palette is shown, as the sheet settles.
    Timer {
        interval: 50
        running: palette.visible
        onTriggered: field.forceActiveFocus()
    }
}
