import QtQuick

// The outline of the person's bubble: three corners of radius 16 and a
// tight bottom-right corner of radius 4.
Canvas {
    id: shape
    property color fillColor: "#2F6FDE"
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onFillColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const minX = 0, minY = 0, maxX = width, maxY = height
        ctx.beginPath()
        ctx.moveTo(minX + 16, minY)
        ctx.lineTo(maxX - 16, minY)
        ctx.arc(maxX - 16, minY + 16, 16, -Math.PI / 2, 0, false)
        ctx.lineTo(maxX, maxY - 4)
        ctx.arc(maxX - 4, maxY - 4, 4, 0, Math.PI / 2, false)
        ctx.lineTo(minX + 16, maxY)
        ctx.arc(minX + 16, maxY - 16, 16, Math.PI / 2, Math.PI, false)
        ctx.lineTo(minX, minY + 16)
        ctx.arc(minX + 16, minY + 16, 16, Math.PI, 3 * Math.PI / 2, false)
        ctx.closePath()
        ctx.fillStyle = fillColor
        ctx.fill()
    }
}
