import QtQuick
import Parlora.Ui

// One section of the templates screen: its title, then the cards in two columns, or the empty text.
Column {
    id: section
    property string title
    property string emptyText
    property var templates: []
    property bool isCustom: false
    signal activate(string id)
    signal edit(var template)

    spacing: Theme.spacingMedium

    SectionLabel { text: section.title }
    Rectangle {
        objectName: section.emptyText !== "" ? "emptyTemplates" : ""
        visible: section.templates.length === 0 && section.emptyText !== ""
        width: section.width
        height: emptyLabel.implicitHeight + 2 * Theme.spacingMedium
        radius: Theme.radiusMedium
        color: Theme.ultraThinMaterial
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.06)
        Text {
            id: emptyLabel
            anchors.fill: parent
            anchors.margins: Theme.spacingMedium
            text: section.emptyText
            wrapMode: Text.WordWrap
            font.pixelSize: 12
            color: Theme.secondaryText
        }
    }
    Grid {
        visible: !(section.templates.length === 0 && section.emptyText !== "")
        columns: 2
        columnSpacing: Theme.spacingMedium
        rowSpacing: Theme.spacingMedium
        Repeater {
            model: section.templates
            TemplateCard {
                required property var modelData
                width: (section.width - Theme.spacingMedium) / 2
                template: modelData
                isCustom: section.isCustom
                onActivate: section.activate(modelData.id)
                onEdit: section.edit(modelData)
            }
        }
    }
}
