import QtQuick
import QtQuick.Shapes

// A linear gradient over the whole item from its top-leading to its bottom-trailing corner.
Shape {
    id: shape
    property color from: "transparent"
    property color to: "transparent"
    ShapePath {
        strokeWidth: -1
        fillGradient: LinearGradient {
            x1: 0; y1: 0
            x2: shape.width; y2: shape.height
            GradientStop { position: 0; color: shape.from }
            GradientStop { position: 1; color: shape.to }
        }
        startX: 0; startY: 0
        PathLine { x: shape.width; y: 0 }
        PathLine { x: shape.width; y: shape.height }
        PathLine { x: 0; y: shape.height }
        PathLine { x: 0; y: 0 }
    }
}
