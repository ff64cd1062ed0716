import QtQuick

// A rounded outline drawn with 4-point dashes, laid over a bubble or pill
// to mark what was only simulated. The straight edges are a tiled dash
// image and the corners small arcs, so its cost does not grow with the
// size of what it outlines (a painted canvas as tall as a long reply was
// cleared and redrawn on every change of its height).
Item {
    id: outline
    property real radius: 8
    readonly property real corner: Math.max(1, Math.min(radius, width / 2, height / 2))
    anchors.fill: parent

    component Edge: Image {
        smooth: false
        fillMode: Image.Tile
    }
    component Arc: Item {
        id: arc
        // Which corner of the outline's rounded rectangle shows through.
        property bool atRight: false
        property bool atBottom: false
        width: outline.corner
        height: outline.corner
        x: atRight ? outline.width - width : 0
        y: atBottom ? outline.height - height : 0
        clip: true
        Rectangle {
            x: arc.atRight ? -arc.width : 0
            y: arc.atBottom ? -arc.height : 0
            width: arc.width * 2
            height: arc.height * 2
            radius: outline.corner
            color: "transparent"
            border.width: 1
            border.color: "grey"
        }
    }

    Edge { source: "DashHorizontal.png"; x: outline.corner; width: outline.width - 2 * outline.corner; height: 1 }
    Edge {
        source: "DashHorizontal.png"
        x: outline.corner
        y: outline.height - 1
        width: outline.width - 2 * outline.corner
        height: 1
    }
    Edge { source: "DashVertical.png"; y: outline.corner; width: 1; height: outline.height - 2 * outline.corner }
    Edge {
        source: "DashVertical.png"
        x: outline.width - 1
        y: outline.corner
        width: 1
        height: outline.height - 2 * outline.corner
    }
    Arc { }
    Arc { atRight: true }
    Arc { atBottom: true }
    Arc { atRight: true; atBottom: true }
}
