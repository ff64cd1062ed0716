import QtQuick

// A rounded outline drawn with 4-point dashes, laid over a bubble or pill
// to mark what was only simulated.
Canvas {
    id: outline
    property real radius: 8
    property color strokeColor: "grey"
    property real lineWidth: 1
    anchors.fill: parent
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        if (opacity <= 0)
            return
        const inset = lineWidth / 2
        const w = width - lineWidth, h = height - lineWidth
        const r = Math.min(radius, w / 2, h / 2)
        ctx.strokeStyle = strokeColor
        ctx.lineWidth = lineWidth
        ctx.setLineDash([4, 4])
        ctx.beginPath()
        ctx.roundedRect(inset, inset, w, h, r, r)
        ctx.stroke()
    }
}
