import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A "task" call: what the sub-agent was asked, its allowed tools and,
// live, the tool calls it makes.
ToolCallCardFrame {
    id: card
    objectName: "subAgentTaskCard"
    required property string callID
    required property string argumentsJson
    property AgentEventStore eventStore: null
    property string conversationID
    property string messageID
    property ChatViewModel chat: null
    readonly property int childCount: childFeed.count
    readonly property string prompt: ToolCallCards.promptPreview(argumentsJson)
    readonly property var allowlist: ToolCallCards.stringListArgument(argumentsJson, "tool_allowlist")

    symbol: "rectangle.stack.badge.play"
    title: ToolCallCards.taskDescription(argumentsJson)
    badges: childFeed.count > 0 ? [{ text: "" + childFeed.count, bold: true }] : []
    stoppable: card.chat !== null && card.chat.stoppableToolCalls.indexOf(card.callID) >= 0
    onStopRequested: card.chat.stopToolCall(card.callID)
    detailSpacing: 6

    ChildEventFeed {
        id: childFeed
        eventStore: card.eventStore
        callID: card.callID
        conversationID: card.conversationID
        messageID: card.messageID
        limit: 200
        active: card.eventStore !== null
    }

    ColumnLayout {
        objectName: "promptSection"
        visible: card.prompt !== ""
        spacing: 2
        Layout.fillWidth: true
        CardSectionLabel { text: "PROMPT" }
        TextEdit {
            objectName: "promptText"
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
        objectName: "allowlistSection"
        visible: card.allowlist.length > 0
        spacing: 2
        CardSectionLabel { text: "ALLOWLIST" }
        Label {
            objectName: "allowlistText"
            text: card.allowlist.join(", ")
            font.family: "monospace"
            font.pixelSize: 11
            color: "#6b6b6b"
        }
    }
    Loader {
        objectName: "childSection"
        active: card.eventStore !== null
        visible: active
        sourceComponent: ChildEventSection { label: "SUB-AGENT TOOL CALLS"; feed: childFeed }
    }
}
