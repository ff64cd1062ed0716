import QtQuick
import QtQuick.Controls
import Tovimble

// A decoded picture on a checkerboard, zoomed with a pinch (or the wheel
// with Ctrl held) between 10 % and 800 %, with its pixel size and the zoom
// in a capsule in the bottom trailing corner and a button that resets the
// zoom. A zoomed picture grows its scroll area, so every part of it can be
// scrolled to.
Item {
    id: pane
    objectName: "imagePreviewPane"

    property var image
    property size pixelSize
    property real zoom: 1.0
    property real lastZoom: 1.0

    readonly property real minZoom: 0.1
    readonly property real maxZoom: 8

    // One step of a pinch with magnification `m`, from where the last one
    // ended.
    function pinchTo(m) {
        zoom = Math.min(Math.max(lastZoom * m, minZoom), maxZoom)
    }
    function endPinch() {
        lastZoom = zoom
    }
    function resetZoom() {
        zoomAnimation.restart()
    }

    NumberAnimation {
        id: zoomAnimation
        target: pane
        properties: "zoom,lastZoom"
        to: 1.0
        duration: 200
        easing.type: Easing.InOutQuad
    }

    Rectangle {
        anchors.fill: parent
        color: "#E9E7E3"
        clip: true
        Image {
            objectName: "checkerboard"
            anchors.fill: parent
            source: "qrc:/Tovimble/PreviewCheckerboard.png"
            fillMode: Image.Tile
            horizontalAlignment: Image.AlignLeft
            verticalAlignment: Image.AlignTop
        }
    }

    Flickable {
        id: area
        objectName: "imageArea"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // The picture fitted into the area less its margins, then zoomed.
        readonly property size fitted: {
            const w = pane.pixelSize.width, h = pane.pixelSize.height
            const room = Qt.size(Math.max(width - 40, 1), Math.max(height - 40, 1))
            if (w <= 0 || h <= 0)
                return Qt.size(0, 0)
            const scale = Math.min(room.width / w, room.height / h)
            return Qt.size(w * scale, h * scale)
        }
        contentWidth: Math.max(width, fitted.width * pane.zoom + 40)
        contentHeight: Math.max(height, fitted.height * pane.zoom + 40)

        PreviewImageItem {
            id: picture
            objectName: "previewImage"
            image: pane.image
            width: area.fitted.width * pane.zoom
            height: area.fitted.height * pane.zoom
            x: (area.contentWidth - width) / 2
            y: (area.contentHeight - height) / 2
        }

        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }
    }

    PinchHandler {
        target: null
        onActiveScaleChanged: if (active) pane.pinchTo(activeScale)
        onActiveChanged: if (!active) pane.endPinch()
    }
    WheelHandler {
        target: null
        acceptedModifiers: Qt.ControlModifier
        onWheel: (event) => {
            pane.pinchTo(event.angleDelta.y > 0 ? 1.1 : 1 / 1.1)
            pane.endPinch()
        }
    }

    Rectangle {
        id: capsule
        objectName: "imageInfo"
        anchors { right: parent.right; bottom: parent.bottom; margins: 10 }
        width: infoRow.implicitWidth + 20
        height: infoRow.implicitHeight + 10
        radius: height / 2
        color: Qt.rgba(1, 1, 1, 0.82)
        border.color: Qt.rgba(0, 0, 0, 0.08)
        Row {
            id: infoRow
            anchors.centerIn: parent
            spacing: 10
            Label {
                objectName: "pixelSizeLabel"
                anchors.verticalCenter: parent.verticalCenter
                text: Math.trunc(pane.pixelSize.width) + " \u00d7 " + Math.trunc(pane.pixelSize.height)
                font.pixelSize: 10
                font.weight: Font.Medium
                color: "#6b6b6b"
            }
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 1
                height: 10
                color: Qt.rgba(0, 0, 0, 0.15)
            }
            Label {
                objectName: "zoomLabel"
                anchors.verticalCenter: parent.verticalCenter
                // The scale the picture is drawn at, against its own pixels.
                text: pane.pixelSize.width > 0
                      ? Math.round(picture.width / pane.pixelSize.width * 100) + "%"
                      : Math.trunc(pane.zoom * 100 + 1e-9) + "%"
                font.pixelSize: 10
                font.weight: Font.Medium
                color: "#6b6b6b"
            }
            ToolButton {
                objectName: "resetZoomButton"
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 18
                implicitHeight: 16
                padding: 0
                text: SymbolGlyphs.glyph("arrow.up.left.and.down.right.magnifyingglass")
                font.pixelSize: 10
                font.weight: Font.DemiBold
                ToolTip.visible: hovered
                ToolTip.text: "Reset zoom"
                Accessible.name: "Reset zoom"
                onClicked: pane.resetZoom()
            }
        }
    }
}
