import QtQuick
import Parlora.Ui

// Follows the installation of the local language-model server: downloading with a percentage and
// a bar, unpacking with a busy indicator, a failure with its German reason and, on demand, the
// failing step's own words; no room at all otherwise, and none for a failure once a server answers.
Item {
    id: banner
    objectName: "installBanner"
    required property var installer
    required property var home // the HomeModel
    property bool forLocalServer: true
    property bool serverAnswers: false
    property bool showingDetails: false

    readonly property var shown: home.installBanner(installer ? installer.phaseKind : 0,
                                                    installer ? installer.progress : 0,
                                                    installer && installer.reason !== undefined ? installer.reason : "",
                                                    installer ? installer.message : "",
                                                    serverAnswers,
                                                    installer ? installer.receivedBytes : -1)
    visible: forLocalServer && shown.visible
    implicitHeight: visible ? column.implicitHeight + 2 * Theme.spacingMedium : 0

    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusMedium
        color: Theme.alpha(Theme.accent, 0.06)
        border.width: 1
        border.color: Theme.alpha(Theme.accent, 0.25)
    }
    Column {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.spacingMedium
        spacing: 6
        Item {
            width: parent.width
            height: Math.max(titleRow.implicitHeight, percent.implicitHeight)
            Row {
                id: titleRow
                spacing: 8
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: banner.shown.icon; size: 14; color: Theme.accent }
                Text { anchors.verticalCenter: parent.verticalCenter; text: banner.shown.title; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.primaryText }
            }
            Text {
                id: percent
                objectName: "installPercent"
                anchors.right: parent.right
                visible: banner.shown.percent !== ""
                text: banner.shown.percent
                font.pixelSize: 11
                font.family: "DejaVu Sans Mono"
                color: Theme.secondaryText
            }
        }
        Item {
            visible: banner.shown.determinate
            width: parent.width
            height: 4
            Rectangle { anchors.fill: parent; radius: 2; color: Theme.alpha(Theme.quaternaryFill, 0.6) }
            Rectangle { width: parent.width * Math.max(0, Math.min(1, banner.installer ? banner.installer.progress : 0)); height: parent.height; radius: 2; color: Theme.accent }
        }
        ArcSpinner {
            objectName: "installBusy"
            arcName: "installBusyArc"
            visible: banner.shown.indeterminate
            running: visible
            size: 18
            lineWidth: 2
        }
        Text {
            objectName: "installReason"
            visible: banner.shown.message !== ""
            width: parent.width
            text: banner.shown.message
            wrapMode: Text.WordWrap
            font.pixelSize: 11
            color: Theme.recording
        }
        Text {
            objectName: "installDetailsToggle"
            visible: banner.shown.detail !== ""
            text: banner.showingDetails ? "Details ausblenden" : "Details"
            font.pixelSize: 11
            font.underline: true
            color: Theme.secondaryText
            MouseArea {
                anchors.fill: parent
                anchors.margins: -4
                cursorShape: Qt.PointingHandCursor
                onClicked: banner.showingDetails = !banner.showingDetails
            }
        }
        Text {
            objectName: "installDetail"
            visible: banner.showingDetails && banner.shown.detail !== ""
            width: parent.width
            text: banner.shown.detail
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            font.pixelSize: 10
            font.family: "DejaVu Sans Mono"
            color: Theme.secondaryText
        }
    }
}
