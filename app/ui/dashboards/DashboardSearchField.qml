import QtQuick
import QtQuick.Controls.Basic
import Parlora.Ui

// The dashboards' search field; the list follows every keystroke.
Rectangle {
    id: box
    property alias text: field.text
    height: field.implicitHeight + 16
    radius: Theme.radiusSmall
    color: Theme.ultraThinMaterial
    Row {
        x: 10
        width: parent.width - 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Symbol { anchors.verticalCenter: parent.verticalCenter; name: "magnifyingglass"; size: 13; color: Theme.secondaryText }
        TextField {
            id: field
            objectName: "dashboardSearchField"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 19
            background: null
            padding: 0
            font.pixelSize: 13
            color: Theme.primaryText
            placeholderText: "Suchen …"
            placeholderTextColor: Theme.secondaryText
        }
    }
}
