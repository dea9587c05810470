import QtQuick
import Parlora.Ui

// The meeting's error text with a retry button, or another failure with a close button. Every one
// lies over a page's foot, opaque, so the text under it does not show through. Its buttons are named
// after the banner ("<name>Retry", "<name>Dismiss"): with one name for all, a look-up found the
// window's close button where the detail's was meant.
Rectangle {
    id: banner
    property string title: "Etwas hat nicht funktioniert"
    property string message
    property bool retryVisible: true
    property bool dismissible: false
    signal retry()
    signal dismissed()
    implicitHeight: row.implicitHeight + 2 * Theme.spacingMedium
    radius: Theme.radiusMedium
    color: Qt.rgba(Theme.regularMaterial.r, Theme.regularMaterial.g, Theme.regularMaterial.b, 1)
    border.width: 1
    border.color: Theme.alpha(Theme.systemOrange, 0.3)
    // A press on the banner stays on it: one laid over a screen passed it to what lies below. The
    // wheel still scrolls what lies below.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
    }
    Row {
        id: row
        x: Theme.spacingMedium
        width: parent.width - 2 * Theme.spacingMedium
        anchors.verticalCenter: parent.verticalCenter
        spacing: Theme.spacingSmall
        Symbol { name: "exclamationmark.triangle.fill"; size: 18; color: Theme.systemOrange; gradient: true; anchors.verticalCenter: parent.verticalCenter }
        Column {
            width: row.width - 30 - (retryButton.visible ? retryButton.width + row.spacing : 0)
                   - (closeButton.visible ? closeButton.width + row.spacing : 0) - row.spacing
            spacing: 2
            anchors.verticalCenter: parent.verticalCenter
            Text { text: banner.title; color: Theme.primaryText; font.pixelSize: 13; font.weight: Font.DemiBold }
            TextEdit {
                width: parent.width
                text: banner.message
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Theme.secondaryText
                font.pixelSize: 12
            }
        }
        Rectangle {
            id: retryButton
            objectName: banner.objectName + "Retry"
            visible: banner.retryVisible
            anchors.verticalCenter: parent.verticalCenter
            width: retryRow.implicitWidth + 24
            height: retryRow.implicitHeight + 12
            radius: height / 2
            color: Theme.alpha(Theme.accent, 0.18)
            Row {
                id: retryRow
                anchors.centerIn: parent
                spacing: 4
                Symbol { name: "arrow.clockwise"; size: 12; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
                Text { text: "Erneut versuchen"; color: Theme.accent; font.pixelSize: 12; font.weight: Font.DemiBold }
            }
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: banner.retry() }
        }
        Symbol {
            id: closeButton
            objectName: banner.objectName + "Dismiss"
            visible: banner.dismissible
            anchors.verticalCenter: parent.verticalCenter
            name: "xmark.circle.fill"
            size: 16
            color: Theme.secondaryText
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: banner.dismissed() }
        }
    }
}
