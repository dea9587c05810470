import QtQuick
import Parlora.Ui

// Where the keyboard's presses go: a ring in the accent's light tone a little outside the edge of
// the item that has the focus (its parent, by default). `targetRadius` is the item's own corner
// radius, so the ring follows its shape.
Rectangle {
    id: ring
    property Item target: parent
    property real targetRadius: 0
    readonly property real gap: 3
    anchors.fill: target
    anchors.margins: -gap
    radius: targetRadius > 0 ? targetRadius + gap : 0
    color: "transparent"
    border.width: 2
    border.color: Qt.lighter(Theme.accent, 1.4)
    visible: target !== null && target.activeFocus
}
