import QtQuick
import QtQuick.Controls
import Parlora.Ui

// Keeps the field a person types into in sight on a page whose foot something may lie over (the
// window's banner, a meeting's notices). When what lies over the foot grows, the page above the field
// grows, the field grows with its lines or the view gets shorter, the page turns just enough to bring
// the field's whole rectangle back above what covers the foot. Only a field with the keys that lay
// wholly in sight when the person last put it there (by giving it the keys or by turning the page) is
// kept: the page moves only for the one typing, and never against the person's own turning. A banner
// that came over the field at the page's foot hid what was typed, and the typing went on blind.
QtObject {
    id: keeper
    // The page (a Flickable or a ListView) that holds the fields.
    required property Item page
    // How far up from the page's lower edge something lies over it.
    property real covered: 0
    // The room left between the field and what covers the foot once the page turned for it.
    property real gap: Theme.spacingSmall
    // The page was turned to keep the field in sight.
    signal turned()

    // The page's field that has the keys; a text that is only read (a bubble, a notice) is none.
    readonly property Item field: {
        const item = page ? page.Window.activeFocusItem : null
        if (!item || item.readOnly !== false || item.cursorPosition === undefined)
            return null
        for (let p = item.parent; p; p = p.parent)
            if (p === page.contentItem)
                return item
        return null
    }
    // The field lay wholly in sight when the person last put it there.
    property bool held: false

    function rectOf(item) { return item.mapToItem(page, 0, 0, item.width, item.height) }
    function inSight(item) {
        const r = rectOf(item)
        return r.y >= 0 && r.y + r.height <= page.height - covered + 0.5
    }
    function note() { held = field !== null && inSight(field) }
    function personTurns() { return page.moving || page.dragging || (page.ScrollBar.vertical?.pressed ?? false) }
    function keep() {
        if (!held || !field || personTurns())
            return
        const r = rectOf(field)
        const sight = page.height - covered
        let by = 0
        if (r.y + r.height > sight)
            by = Math.min(r.y + r.height + gap - sight, Math.max(0, r.y)) // its top stays in the view
        else if (r.y < 0)
            by = r.y - gap
        const top = page.originY - page.topMargin
        const end = Math.max(top, page.originY + page.contentHeight + page.bottomMargin - page.height)
        const to = Math.max(top, Math.min(end, page.contentY + by))
        if (Math.abs(to - page.contentY) < 0.5)
            return
        page.contentY = to
        turned()
    }

    onFieldChanged: note()
    // What covers the foot changes first; the room the page keeps below its end may follow a moment later.
    onCoveredChanged: {
        keep()
        Qt.callLater(keep)
    }

    property Connections pageWatch: Connections {
        target: keeper.page
        function onMovementEnded() { keeper.note() }
        function onContentHeightChanged() { keeper.keep() }
        function onOriginYChanged() { keeper.keep() }
        function onBottomMarginChanged() { keeper.keep() }
        function onHeightChanged() { keeper.keep() }
    }
    property Connections barWatch: Connections {
        target: keeper.page ? keeper.page.ScrollBar.vertical : null
        ignoreUnknownSignals: true
        function onPressedChanged() { if (!target.pressed) keeper.note() }
    }
    property Connections fieldWatch: Connections {
        target: keeper.field
        function onHeightChanged() { keeper.keep() }
        function onYChanged() { keeper.keep() }
    }
}
