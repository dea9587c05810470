import QtQuick
import Parlora.Ui

// The small round close button of the floating panels; Space or Return press it when it has the focus.
Rectangle {
    id: button
    signal clicked()
    width: 18
    height: 18
    radius: 9
    color: Qt.rgba(1, 1, 1, area.containsMouse ? 0.16 : 0.08)
    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (event.key !== Qt.Key_Space && event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
            return
        event.accepted = true
        if (!event.isAutoRepeat)
            button.clicked()
    }
    Symbol { anchors.centerIn: parent; name: "xmark"; size: 9; color: Qt.rgba(1, 1, 1, 0.6) }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: button.clicked() }
    FocusRing { objectName: button.objectName + "Focus"; targetRadius: button.radius }
}
