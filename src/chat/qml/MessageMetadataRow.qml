import QtQuick
import QtQuick.Controls
import Tovimble

// The quiet line of facts under a reply: time, model, tokens, cost and the
// grounding verdict.
Row {
    id: facts
    required property var timestamp
    property var metadata: ({})
    readonly property var badge: metadata && metadata.groundingStatus !== undefined
                                 ? ToolCallCards.groundingBadge(metadata.groundingStatus,
                                                                metadata.groundingNote !== undefined ? metadata.groundingNote : null)
                                 : ({})
    spacing: 4

    Label {
        objectName: "metadataTime"
        text: ToolCallCards.timeText(facts.timestamp)
        font.pixelSize: 10
        color: "#6b6b6b"
        opacity: 0.6
        anchors.verticalCenter: parent.verticalCenter
    }
    Label {
        objectName: "metadataModel"
        visible: facts.metadata && facts.metadata.modelUsed !== undefined
        text: visible ? facts.metadata.modelUsed : ""
        font.pixelSize: 10
        color: "#6b6b6b"
        opacity: 0.4
        anchors.verticalCenter: parent.verticalCenter
    }
    Label {
        objectName: "metadataTokens"
        visible: facts.metadata && facts.metadata.tokensUsed !== undefined && facts.metadata.tokensUsed > 0
        text: visible ? facts.metadata.tokensUsed + " tok" : ""
        font.family: "monospace"
        font.pixelSize: 10
        color: "#6b6b6b"
        opacity: 0.4
        anchors.verticalCenter: parent.verticalCenter
    }
    Label {
        objectName: "metadataCost"
        visible: facts.metadata && facts.metadata.costUSD !== undefined && facts.metadata.costUSD > 0
        text: visible ? ToolCallCards.formatUSD(facts.metadata.costUSD) : ""
        font.family: "monospace"
        font.pixelSize: 10
        color: "#C89B3C"
        opacity: 0.7
        anchors.verticalCenter: parent.verticalCenter
    }
    Label {
        id: badgeLabel
        objectName: "groundingBadge"
        visible: facts.badge.word !== undefined
        readonly property color tone: facts.badge.tone === "verified" ? "#34C759"
                                    : facts.badge.tone === "corrected" ? "#FF3B30" : "#6b6b6b"
        text: visible ? SymbolGlyphs.glyph(facts.badge.symbol) + " " + facts.badge.word : ""
        font.pixelSize: 10
        font.weight: Font.DemiBold
        color: Qt.rgba(tone.r, tone.g, tone.b, facts.badge.tone === "verified" ? 0.8 : facts.badge.tone === "corrected" ? 0.85 : 0.7)
        leftPadding: 5
        rightPadding: 5
        topPadding: 1
        bottomPadding: 1
        anchors.verticalCenter: parent.verticalCenter
        background: Rectangle {
            radius: height / 2
            color: Qt.rgba(badgeLabel.tone.r, badgeLabel.tone.g, badgeLabel.tone.b, facts.badge.tone === "unknown" ? 0.1 : 0.12)
        }
        readonly property string help: visible ? facts.badge.help : ""
        HoverHandler { id: badgeHover }
        ToolTip.visible: badgeHover.hovered
        ToolTip.text: help
    }
}
