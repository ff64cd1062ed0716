import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The capsule of live figures under a streaming reply.
Item {
    id: root

    required property StreamingMetricsViewModel viewModel

    readonly property color gold: "#C89B3C"
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 8
    width: implicitWidth
    height: implicitHeight

    component Chip: RowLayout {
        property string symbol
        property string text
        property string textName
        property color tint: "#8E8E93"
        property color symbolTint: root.gold
        visible: text.length > 0
        spacing: 3
        Label { text: parent.symbol; color: parent.symbolTint; font.pixelSize: 9 }
        Label { objectName: parent.textName; text: parent.text; color: parent.tint; font.pixelSize: 10; font.family: "monospace" }
    }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Qt.rgba(palette.alternateBase.r, palette.alternateBase.g, palette.alternateBase.b, 0.8)
    }
    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Chip { symbol: SymbolGlyphs.glyph("bolt.fill"); text: root.viewModel.speedText; textName: "speed" }
        Chip { symbol: SymbolGlyphs.glyph("number"); text: root.viewModel.chunksText; textName: "chunks" }
        Chip { symbol: SymbolGlyphs.glyph("timer"); text: root.viewModel.elapsedText; textName: "elapsed" }
        Chip { symbol: SymbolGlyphs.glyph("dollarsign.circle"); text: root.viewModel.turnCostText; textName: "turnCost" }
        Chip { symbol: SymbolGlyphs.glyph("sum"); text: root.viewModel.chatCostText; textName: "chatCost" }
        Chip {
            objectName: "askItem"
            symbol: "?"
            text: root.viewModel.askText
            textName: "askRate"
            tint: root.viewModel.askColor
            symbolTint: root.viewModel.askColor
            ToolTip.visible: askHover.hovered
            ToolTip.text: root.viewModel.askHelp
            HoverHandler { id: askHover }
        }
    }
}
