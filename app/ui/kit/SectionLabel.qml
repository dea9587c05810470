import QtQuick
import Parlora.Ui

// The small upper-case heading of the screens.
Text {
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.capitalization: Font.AllUppercase
    font.letterSpacing: 0.8
    color: Theme.secondaryText
}
