import QtQuick
import Tovimble

// The chart of a viz_* tool call, as the tool saved it: drawn by the same
// view, scaled to the card's width. Takes no room until the payload has
// been read and there is a chart to show.
Rectangle {
    id: card
    required property string toolName
    required property string argumentsJson
    readonly property bool ready: chart.ready

    objectName: "vizChartCard"
    visible: ready
    implicitHeight: ready ? chart.height + 2 : 0
    radius: 8
    color: "white"
    border.width: 1
    border.color: Qt.rgba(0, 0, 0, 0.08)
    clip: true

    VizChartItem {
        id: chart
        objectName: "vizChart"
        x: 1
        y: 1
        width: card.width - 2
        height: Math.round(width * aspectRatio)
        toolName: card.toolName
        argumentsJson: card.argumentsJson
    }
}
