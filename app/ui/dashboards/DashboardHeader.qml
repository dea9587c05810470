import QtQuick
import Parlora.Ui

// The two-line header of the dashboards: a large title over a quiet subtitle.
Column {
    required property string title
    required property string subtitle
    spacing: 4
    Text { text: parent.title; font.pixelSize: 28; font.bold: true; color: Theme.primaryText }
    Text { text: parent.subtitle; font.pixelSize: 12; color: Theme.secondaryText }
}
