import QtQuick
import QtQuick.Controls
import QtQml.Models

// The context menu of a transcript bubble: give the segment to a known voice or a new speaker, or
// play from it.
Menu {
    id: menu
    required property var detail
    property var segment: ({})
    Menu {
        id: assignMenu
        objectName: "assignMenu"
        title: "Sprecher zuweisen"
        Instantiator {
            model: menu.detail.voicePrintNames
            delegate: MenuItem {
                required property string modelData
                text: modelData
                onTriggered: menu.detail.assignSegment(menu.segment.id, modelData)
            }
            onObjectAdded: (index, object) => assignMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => assignMenu.removeItem(object)
        }
        MenuSeparator { visible: menu.detail.voicePrintNames.length > 0; height: visible ? implicitHeight : 0 }
        MenuItem {
            objectName: "newSpeaker"
            text: "Neuer Sprecher …"
            onTriggered: menu.detail.beginNewSpeaker(menu.segment.id)
        }
    }
    MenuItem {
        objectName: "playMoment"
        text: "Diesen Moment abspielen"
        onTriggered: menu.detail.playFrom(menu.segment.startTime)
    }
}
