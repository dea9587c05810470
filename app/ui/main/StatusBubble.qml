import QtQuick
import Parlora.Ui

// One engine's state at a glance: a badge, a dot in the state colour (pulsing while ready), the
// title and a one-line subtitle; a click runs the bubble's action.
Item {
    id: bubble
    required property string title
    required property string subtitle
    required property string icon
    required property color color
    required property string state_ // "ok", "busy", "standby", "off"
    // Below the subtitle, wrapped and selectable: why the engine is not ready and what to do.
    property string detail: ""
    signal tapped()

    readonly property color stateColor: state_ === "ok" ? Theme.systemGreen
                                      : state_ === "busy" ? Theme.systemOrange
                                      : state_ === "standby" ? Theme.standby : Theme.systemRed
    implicitHeight: row.implicitHeight + 2 * Theme.spacingMedium

    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusLarge
        color: Theme.ultraThinMaterial
        border.width: 1
        border.color: Theme.alpha(bubble.stateColor, 0.25)
    }
    MouseArea { anchors.fill: parent; onClicked: bubble.tapped() }
    Row {
        id: row
        anchors.fill: parent
        anchors.margins: Theme.spacingMedium
        spacing: Theme.spacingMedium
        Rectangle {
            width: 36; height: 36; radius: 18
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.alpha(bubble.color, 0.18)
            Symbol { anchors.centerIn: parent; name: bubble.icon; size: 15; color: bubble.color; gradient: true }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            width: row.width - 36 - Theme.spacingMedium
            Row {
                spacing: 6
                Item {
                    width: 14; height: 14
                    anchors.verticalCenter: parent.verticalCenter
                    Rectangle {
                        anchors.centerIn: parent
                        width: 14; height: 14; radius: 7
                        visible: bubble.state_ === "ok"
                        color: Theme.alpha(Theme.systemGreen, 0.3)
                        NumberAnimation on scale { running: bubble.state_ === "ok"; loops: Animation.Infinite; from: 1.0; to: 1.6; duration: 1400; easing.type: Easing.OutQuad }
                        NumberAnimation on opacity { running: bubble.state_ === "ok"; loops: Animation.Infinite; from: 0.8; to: 0.0; duration: 1400; easing.type: Easing.OutQuad }
                    }
                    Rectangle { anchors.centerIn: parent; width: 7; height: 7; radius: 3.5; color: bubble.stateColor }
                }
                Text { text: bubble.title; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primaryText }
            }
            Text {
                objectName: bubble.objectName + "-subtitle"
                width: parent.width
                text: bubble.subtitle
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 11
                color: Theme.secondaryText
            }
            Item { width: 1; height: 4; visible: bubble.detail !== "" }
            Item {
                // Takes its own presses (the click area lies below the content), so its command
                // can be selected and copied.
                visible: bubble.detail !== ""
                width: parent.width
                height: visible ? detailText.implicitHeight : 0
                TextEdit {
                    id: detailText
                    objectName: bubble.objectName + "-detail"
                    width: parent.width
                    text: bubble.detail
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 10
                    color: Theme.secondaryText
                    selectionColor: Theme.alpha(Theme.accent, 0.5)
                }
            }
        }
    }

}
