import QtQuick

// The keys of a button drawn by hand (a capsule, a link, a card): Space presses it when let go, as
// the pointer's button does, Return and Enter at once; a key held down presses it once. The button
// is reached by Tab and hands its keys on:
//     activeFocusOnTab: true
//     Keys.forwardTo: keys
//     ButtonKeys { id: keys; onPressed: button.clicked() }
//     FocusRing { objectName: button.objectName + "Focus" }
Item {
    id: keys
    signal pressed()

    function isPress(event) {
        return event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    }
    Keys.onPressed: (event) => {
        if (!isPress(event) || event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
            return
        event.accepted = true
        if (!event.isAutoRepeat && event.key !== Qt.Key_Space)
            keys.pressed()
    }
    Keys.onReleased: (event) => {
        if (event.key !== Qt.Key_Space)
            return
        event.accepted = true
        if (!event.isAutoRepeat)
            keys.pressed()
    }
}
