import QtQuick
import Parlora.Ui

// The look of the cards that are no GlassCard: an ultra-thin fill in a rounded rectangle with a
// one-point inner border (white at a few per cent, or the card's signal colour).
Rectangle {
    radius: Theme.radiusMedium
    color: Theme.ultraThinMaterial
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.08)
}
