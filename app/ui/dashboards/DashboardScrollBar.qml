import QtQuick
import QtQuick.Controls.Basic

// The scroll bar of a dashboard's list, which is as wide as its cards: it stands at the section's
// right edge beside them, over the list's height, as the other pages' bars stand at theirs.
ScrollBar {
    required property Item page
    required property Item section
    parent: section
    policy: ScrollBar.AsNeeded
    x: section.width - width
    y: page.y
    height: page.height
}
