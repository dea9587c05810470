import QtQuick

// The room a page keeps below its end for what lies over the foot of its view (the window's banner, a
// meeting's notices), so that the wheel brings the page's last line out from under them. Room comes at
// once; room that is no longer wanted goes only as far as it lies out of sight below the view. Taken
// away at once, at the page's end, it pulled the page down under the pointer: the banner's close
// button then lay on the last meeting row, and a second click opened that meeting.
QtObject {
    id: foot
    // The page (a Flickable or a ListView) whose end this room lies below.
    required property Item page
    // The room wanted now.
    property real wanted: 0
    // Whether the room is the page's footer (a list's), not its bottomMargin: the page's content then
    // ends where the footer begins.
    property bool inFooter: false
    // The room the page has: at least what is wanted, and what is left of older room the page's view
    // still reaches into.
    property real room: 0

    function fit() {
        if (!page) {
            room = wanted
            return
        }
        const contentEnd = inFooter ? (page.footerItem ? page.footerItem.y : page.originY + page.contentHeight - room)
                                    : page.originY + page.contentHeight
        const inView = page.contentY + page.height - contentEnd
        room = Math.max(wanted, Math.min(room, inView))
    }
    onWantedChanged: fit()
    onPageChanged: fit()
    Component.onCompleted: room = wanted

    // Scrolling up, a taller page or a taller view leaves room out of sight: it goes.
    property Connections watch: Connections {
        target: foot.page
        function onContentYChanged() { foot.fit() }
        function onContentHeightChanged() { foot.fit() }
        function onHeightChanged() { foot.fit() }
    }
}
