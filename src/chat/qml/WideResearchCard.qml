import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A "wide_research" call: the question, its focus angles and one box per
// parallel slot with that slot's tool calls, live.
ToolCallCardFrame {
    id: card
    objectName: "wideResearchCard"
    required property string callID
    required property string argumentsJson
    property AgentEventStore eventStore: null
    property string conversationID
    property string messageID
    property ChatViewModel chat: null
    readonly property int childCount: childFeed.count
    readonly property string prompt: ToolCallCards.promptPreview(argumentsJson)
    readonly property var focusAngles: ToolCallCards.stringListArgument(argumentsJson, "focus")
    readonly property var labels: ToolCallCards.slotLabels(argumentsJson)
    // Regrouped on every change of the feed.
    readonly property var slotBoxes: childFeed.revision >= 0 ? childFeed.slotBoxes(labels) : []

    symbol: "square.grid.3x3.fill"
    title: "wide_research ×" + ToolCallCards.wideResearchFanout(argumentsJson)
    badges: childFeed.count > 0 ? [{ text: childFeed.count + " calls", bold: true }] : []
    stoppable: card.chat !== null && card.chat.stoppableToolCalls.indexOf(card.callID) >= 0
    onStopRequested: card.chat.stopToolCall(card.callID)
    detailSpacing: 8

    ChildEventFeed {
        id: childFeed
        eventStore: card.eventStore
        callID: card.callID
        conversationID: card.conversationID
        messageID: card.messageID
        limit: 400
        active: card.eventStore !== null
    }

    ColumnLayout {
        visible: card.prompt !== ""
        spacing: 2
        Layout.fillWidth: true
        CardSectionLabel { text: "PROMPT" }
        TextEdit {
            Layout.fillWidth: true
            text: card.prompt
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: "#6b6b6b"
        }
    }
    ColumnLayout {
        objectName: "focusSection"
        visible: card.focusAngles.length > 0
        spacing: 2
        Layout.fillWidth: true
        CardSectionLabel { text: "FOCUS ANGLES" }
        Label {
            objectName: "focusText"
            Layout.fillWidth: true
            text: card.focusAngles.join(" · ")
            font.family: "monospace"
            font.pixelSize: 11
            color: "#6b6b6b"
            wrapMode: Text.Wrap
        }
    }
    ColumnLayout {
        objectName: "slotsSection"
        visible: card.eventStore !== null
        spacing: 6
        Layout.fillWidth: true
        CardSectionLabel { text: "PARALLEL SLOTS" }
        Repeater {
            objectName: "slotRepeater"
            model: card.eventStore !== null ? card.slotBoxes : []
            delegate: Rectangle {
                id: box
                required property var modelData
                objectName: "slotBox"
                Layout.fillWidth: true
                implicitHeight: boxColumn.implicitHeight + 8
                radius: 4
                color: Qt.rgba(0.42, 0.42, 0.42, 0.05)
                ColumnLayout {
                    id: boxColumn
                    x: 4
                    y: 4
                    width: box.width - 8
                    spacing: 2
                    Row {
                        spacing: 4
                        Label { text: SymbolGlyphs.glyph("rectangle.split.3x1.fill"); font.pixelSize: 10; color: "#C89B3C" }
                        Label {
                            objectName: "slotLabel"
                            text: box.modelData.label
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            color: Qt.rgba(0.11, 0.11, 0.12, 0.85)
                        }
                        Label {
                            visible: box.modelData.events.length > 0
                            text: "(" + box.modelData.events.length + ")"
                            font.pixelSize: 10
                            color: "#6b6b6b"
                        }
                    }
                    Repeater {
                        model: box.modelData.events
                        delegate: ChildEventRow {
                            required property var modelData
                            Layout.leftMargin: 12
                            toolName: modelData.toolName
                            status: modelData.status
                            durationText: modelData.durationText
                            errorCode: modelData.errorCode
                        }
                    }
                    Label {
                        objectName: "slotWaiting"
                        visible: box.modelData.events.length === 0
                        Layout.leftMargin: 12
                        text: "(waiting…)"
                        font.pixelSize: 10
                        font.italic: true
                        color: Qt.rgba(0.42, 0.42, 0.42, 0.6)
                    }
                }
            }
        }
    }
}
