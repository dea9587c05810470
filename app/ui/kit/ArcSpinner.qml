import QtQuick
import Parlora.Ui

// A faint ring with an accent arc that turns while `running`: the one sign that work goes on,
// wherever a screen shows one (the processing banner, the running ZIP export, the live transcript's
// notice, a connection test, an installation, the onboarding's steps).
Item {
    id: spinner
    property real size: 22
    property real lineWidth: 3
    property bool running: false
    // The turning arc's object name, for tests that watch it move.
    property alias arcName: arc.objectName
    width: size
    height: size
    Rectangle { anchors.fill: parent; radius: spinner.size / 2; color: "transparent"; border.width: spinner.lineWidth; border.color: Theme.alpha(Theme.accent, 0.2) }
    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = spinner.lineWidth
            ctx.lineCap = "round"
            ctx.strokeStyle = Theme.accent
            ctx.beginPath()
            ctx.arc(spinner.size / 2, spinner.size / 2, (spinner.size - spinner.lineWidth) / 2, 0, 0.3 * 2 * Math.PI)
            ctx.stroke()
        }
        RotationAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite; running: spinner.running }
    }
}
