import QtQuick
import QtQuick.Controls
import Tovimble

// The view of one tool call inside a reply: the divider of a hand-off to
// another specialist agent, the live card of a sub-agent
// task, a wide-research run or a CodeAct block, a chart under the pill of a
// viz_* call, else a small pill with the tool's name. A card's fold state is kept by the row under the call's id,
// so a redraw of the reply does not close an open card.
Loader {
    id: view
    required property var call
    property bool shadow: false
    property AgentEventStore eventStore: null
    property ChatViewModel chat: null
    property string conversationID
    property string messageID
    property var foldStates: ({})

    function startExpanded(fallback) {
        const stored = view.foldStates[view.call.id]
        return stored === undefined ? fallback : stored
    }
    function remember(expanded) { view.foldStates[view.call.id] = expanded }

    sourceComponent: call.name === "collaboration_handoff" ? handoffDivider
                   : call.name === "task" ? taskCard
                   : call.name === "wide_research" ? wideCard
                   : call.name === "python_act" ? codeCard
                   : VizCharts.showsChart(call.name) ? chartCard : pill

    Component {
        id: handoffDivider
        HandoffDividerView {
            readonly property var parts: view.chat ? view.chat.handoffDivider(view.call.name, view.call.arguments)
                                                   : ({})
            width: view.width
            fromAgent: parts.fromAgent !== undefined ? parts.fromAgent : "Previous Agent"
            toAgent: parts.toAgent !== undefined ? parts.toAgent : ""
            toEmoji: parts.toEmoji !== undefined ? parts.toEmoji : ""
            reason: parts.reason !== undefined ? parts.reason : ""
        }
    }
    Component {
        id: taskCard
        SubAgentTaskCard {
            width: view.width
            callID: view.call.id
            argumentsJson: view.call.arguments
            eventStore: view.eventStore
            chat: view.chat
            conversationID: view.conversationID
            messageID: view.messageID
            expanded: view.startExpanded(false)
            onExpandedChanged: view.remember(expanded)
        }
    }
    Component {
        id: wideCard
        WideResearchCard {
            width: view.width
            callID: view.call.id
            argumentsJson: view.call.arguments
            eventStore: view.eventStore
            chat: view.chat
            conversationID: view.conversationID
            messageID: view.messageID
            expanded: view.startExpanded(false)
            onExpandedChanged: view.remember(expanded)
        }
    }
    Component {
        id: codeCard
        CodeActCard {
            width: view.width
            callID: view.call.id
            argumentsJson: view.call.arguments
            eventStore: view.eventStore
            chat: view.chat
            conversationID: view.conversationID
            messageID: view.messageID
            expanded: view.startExpanded(true)
            onExpandedChanged: view.remember(expanded)
        }
    }
    Component {
        id: chartCard
        Column {
            width: view.width
            spacing: 6
            Loader { sourceComponent: pill }
            VizChartCard {
                width: Math.min(view.width, 640)
                toolName: view.call.name
                argumentsJson: view.call.arguments
            }
        }
    }
    Component {
        id: pill
        Item {
            implicitWidth: pillLabel.implicitWidth
            implicitHeight: pillLabel.implicitHeight
            Label {
                id: pillLabel
                objectName: "toolCallPill"
                readonly property color tone: view.shadow ? "#6b6b6b" : "#C89B3C"
                text: SymbolGlyphs.glyph(view.shadow ? "eye.slash" : SymbolGlyphs.toolSymbol(view.call.name)) + " "
                      + (view.shadow ? "<b>(would have) </b>" : "")
                      + "<span style=\"font-family:monospace\">" + view.call.name + "</span>"
                textFormat: Text.StyledText
                font.pixelSize: 11
                color: tone
                leftPadding: 8
                rightPadding: 8
                topPadding: 4
                bottomPadding: 4
                background: Rectangle {
                    radius: 4
                    color: view.shadow ? Qt.rgba(0.5, 0.5, 0.5, 0.08) : Qt.rgba(0.78, 0.61, 0.24, 0.1)
                    DashedOutline { radius: 4; opacity: view.shadow ? 0.7 : 0; visible: view.shadow }
                }
            }
        }
    }
}
