import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// One message of the open conversation: the person's words in a bubble on
// the right with the time under it; the assistant's reply on the left
// beside the orb, with its Markdown rendered, one view per tool call, one
// card per produced file and the line of facts under it; a tool result as
// a card for a produced workspace file or a box that opens; a system
// message shows nothing, unless it is a notice for the person (its text
// begins with "⚠️ ", like the stop at the cap of tool rounds) or a failed
// turn's "Error: …", without which a chat reopened later shows a question
// left unanswered for no reason. While the pointer rests on a person's or the
// assistant's message, "Branch here" shows beside it.
Item {
    id: row

    required property string messageID
    required property string role
    // The person's words (empty for a reply); a reply's Markdown comes
    // as the list model's block model, so its growing text is never a
    // script string of this row.
    required property string plainText
    required property bool hasText
    required property MarkdownBlockModel markdown
    required property var toolCalls
    required property bool hasToolResult
    required property string toolResultContent
    required property bool toolResultIsError
    required property var timestamp
    required property var metadata
    // The files this reply's calls wrote, once each call succeeded.
    required property var deliverables

    // What the live tool-call cards read; left out when null.
    property AgentEventStore eventStore: null
    property ChatViewModel chat: null
    property string conversationID
    // Shows the branch button on hover.
    property bool branchEnabled: false
    // The part of this row on screen (its own coordinates): a long reply
    // draws only its blocks near it.
    property real visibleTop: -Infinity
    property real visibleBottom: Infinity
    signal branchRequested(string messageID)
    signal openPreviewRequested(string path)
    // A produced file's card: the file in the workspace's own app.
    signal openInWorkspaceRequested(string path)
    // The turn's trace; offered when there is an event store.
    signal traceRequested(string messageID)
    // A block of the reply built at another height than its place had
    // (MarkdownView.blockResized).
    signal replyBlockResized(real delta, bool above)

    readonly property color gold: "#C89B3C"
    // A prompt the app's own loop sent (a refinement pass, a run's next
    // task): the agent's note, not the person's words.
    readonly property bool isAgentPrompt: metadata !== undefined && metadata !== null && metadata.author === "agent"
    // System messages are written for the model, except the app's notices
    // and a turn's failure.
    readonly property bool isNotice: role === "system" && (plainText.startsWith("⚠️ ") || plainText.startsWith("Error: "))
    readonly property bool isShadow: metadata !== undefined && metadata !== null && metadata.wasShadow === true
    readonly property var richResult: role === "tool" ? ToolCallCards.richToolResult(toolResultContent, toolResultIsError) : ({})
    property bool toolResultsExpanded: false
    property bool isHovering: hover.hovered
    // Fold states of this reply's tool-call cards, by call id.
    property var foldStates: ({})

    implicitHeight: role === "system" && !isNotice ? 0 : content.implicitHeight + 4
    height: implicitHeight
    visible: role !== "system" || isNotice
    // Nothing of a row draws outside it (the branch popup is in the
    // window's overlay). Clipping lets Qt's hover delivery, which runs on
    // every frame the pointer rests over the list, skip the rows the
    // pointer is not over instead of walking every item of each.
    clip: true

    HoverHandler { id: hover }

    Loader {
        id: content
        y: 2
        width: parent.width
        sourceComponent: row.role === "user" && row.isAgentPrompt ? agentNoteRow
                       : row.role === "user" ? userRow
                       : row.role === "assistant" ? assistantRow
                       : row.role === "tool" ? toolRow
                       : row.isNotice ? noticeRow : null
    }

    // Beside the message, never over it: left of the person's bubble, in
    // the margin right of a reply. A click asks before it forks.
    BranchHereButton {
        id: branchButton
        readonly property real bubbleLeft: row.role === "user" && content.item && content.item.bubbleLeft !== undefined
                                           ? content.item.bubbleLeft : -1
        // The words fit left of a short bubble; a reply's margin holds the symbol.
        compact: bubbleLeft < 0 || bubbleLeft < 110
        x: bubbleLeft >= 0 ? Math.max(0, bubbleLeft - width - 6) : row.width - width - 14
        anchors.top: parent.top
        anchors.topMargin: 2
        z: 2
        readonly property bool wanted: row.branchEnabled && (row.isHovering || branchConfirm.opened)
                                       && (row.role === "user" || row.role === "assistant")
        opacity: wanted ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }
        onClicked: branchConfirm.open()
        Popup {
            id: branchConfirm
            objectName: "branchConfirm"
            y: branchButton.height + 4
            x: branchButton.width - width
            padding: 10
            focus: true
            closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
            contentItem: ColumnLayout {
                spacing: 8
                Label {
                    text: "Fork the conversation at this message?"
                    font.pixelSize: 12
                }
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    spacing: 6
                    Button {
                        objectName: "branchCancelButton"
                        text: "Cancel"
                        onClicked: branchConfirm.close()
                    }
                    PrimaryButton {
                        objectName: "branchConfirmButton"
                        text: "Branch"
                        accent: row.gold
                        onClicked: {
                            branchConfirm.close()
                            row.branchRequested(row.messageID)
                        }
                    }
                }
            }
        }
    }

    Component {
        id: agentNoteRow
        Item {
            implicitHeight: note.implicitHeight
            Rectangle {
                id: note
                objectName: "agentNote"
                x: 40
                // As wide as its longest laid-out line: the label keeps the
                // widest width, so its wrapping never depends on its own size.
                width: Math.min(noteText.contentWidth + 20, row.width - 40 - 76)
                implicitHeight: noteText.implicitHeight + 12
                radius: 8
                color: Qt.rgba(row.gold.r, row.gold.g, row.gold.b, 0.08)
                border.color: Qt.rgba(row.gold.r, row.gold.g, row.gold.b, 0.3)
                Label {
                    id: noteText
                    objectName: "agentNoteText"
                    x: 10
                    y: 6
                    width: Math.max(0, row.width - 40 - 76 - 20)
                    text: TextLayout.breakable("Agent note · " + row.plainText)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 6
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    font.italic: true
                    color: "#5b5b5b"
                }
            }
        }
    }

    Component {
        id: noticeRow
        Item {
            implicitHeight: noticeText.implicitHeight + 12
            Label {
                id: noticeText
                objectName: "systemNotice"
                x: 40
                y: 6
                width: Math.max(0, row.width - 40 - 76)
                text: TextLayout.breakable(row.plainText)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: "#8a5a00"
            }
        }
    }

    Component {
        id: userRow
        Item {
            // Where the bubble begins: the branch button stands left of it.
            readonly property real bubbleLeft: bubble.x
            implicitHeight: bubble.height + 2 + timeLabel.implicitHeight
            UserBubbleShape {
                id: bubble
                objectName: "userBubble"
                anchors.right: parent.right
                anchors.rightMargin: 16
                width: Math.min(userText.implicitWidth, row.width - 16 - 76) + 24
                height: userText.implicitHeight + 16
                TextEdit {
                    id: userText
                    x: 12
                    y: 8
                    width: Math.min(implicitWidth, row.width - 16 - 76)
                    text: TextLayout.breakable(row.plainText)
                    textFormat: TextEdit.PlainText
                    color: "white"
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                }
            }
            Label {
                id: timeLabel
                objectName: "userTime"
                anchors.right: bubble.right
                anchors.top: bubble.bottom
                anchors.topMargin: 2
                text: ToolCallCards.timeText(row.timestamp)
                font.pixelSize: 10
                color: "#6b6b6b"
                opacity: 0.6
            }
        }
    }

    Component {
        id: assistantRow
        RowLayout {
            spacing: 10
            Item { Layout.preferredWidth: 6 }
            Rectangle {
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                radius: 12
                gradient: Gradient {
                    GradientStop { position: 0; color: "#E3C27A" }
                    GradientStop { position: 1; color: row.gold }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.rightMargin: 60
                spacing: 2
                Rectangle {
                    id: assistantBubble
                    objectName: "assistantBubble"
                    Layout.fillWidth: true
                    implicitHeight: replyColumn.implicitHeight + 16
                    radius: 14
                    color: "white"
                    DashedOutline {
                        objectName: "shadowOutline"
                        radius: 14
                        opacity: row.isShadow ? 0.6 : 0
                        visible: row.isShadow
                    }
                    // A plain column: each part takes the column's width
                    // from a binding, so a reply is never laid out at a width
                    // a layout has not handed down yet (one word a line).
                    Column {
                        id: replyColumn
                        x: 12
                        y: 8
                        width: assistantBubble.width - 24
                        spacing: 6
                        // Block by block: a streaming update redraws only the growing last block.
                        MarkdownView {
                            objectName: "replyMarkdown"
                            visible: row.hasText
                            width: replyColumn.width
                            // Within a few points of the row's top; the view keeps a margin.
                            visibleTop: row.visibleTop
                            visibleBottom: row.visibleBottom
                            blocks: row.markdown
                            onBlockResized: (delta, above) => row.replyBlockResized(delta, above)
                        }
                        TextEdit {
                            objectName: "emptyReplyNote"
                            visible: !row.hasText && (!row.toolCalls || row.toolCalls.length === 0)
                            width: replyColumn.width
                            text: "(no reply — model produced no output)"
                            readOnly: true
                            selectByMouse: true
                            font.pixelSize: 13
                            font.italic: true
                            color: "#6b6b6b"
                        }
                        Flow {
                            objectName: "toolCallViews"
                            visible: row.toolCalls && row.toolCalls.length > 0
                            width: replyColumn.width
                            spacing: 6
                            Repeater {
                                model: row.toolCalls
                                delegate: ToolCallView {
                                    required property var modelData
                                    // Cards take the whole width; pills sit side by side.
                                    width: (modelData.name === "task" || modelData.name === "wide_research"
                                            || modelData.name === "collaboration_handoff"
                                            || modelData.name === "python_act" || VizCharts.showsChart(modelData.name))
                                           ? replyColumn.width : implicitWidth
                                    call: modelData
                                    shadow: row.isShadow
                                    eventStore: row.eventStore
                                    chat: row.chat
                                    conversationID: row.conversationID
                                    messageID: row.messageID
                                    foldStates: row.foldStates
                                }
                            }
                        }
                        Repeater {
                            model: row.deliverables ? row.deliverables : []
                            delegate: DeliverableCard {
                                required property var modelData
                                objectName: "deliverableCard"
                                width: replyColumn.width
                                name: modelData.name
                                path: modelData.path
                                onOpenInWorkspace: (path) => row.openInWorkspaceRequested(path)
                            }
                        }
                    }
                }
                RowLayout {
                    Layout.leftMargin: 4
                    spacing: 8
                    MessageMetadataRow {
                        objectName: "metadataRow"
                        timestamp: row.timestamp
                        metadata: row.metadata ? row.metadata : ({})
                    }
                    AbstractButton {
                        objectName: "traceButton"
                        visible: row.eventStore !== null
                        hoverEnabled: true
                        ToolTip.visible: hovered
                        ToolTip.text: "Show the trace of this turn"
                        onClicked: row.traceRequested(row.messageID)
                        contentItem: Label { text: "▤ Trace"; font.pixelSize: 10; color: "#6b6b6b" }
                        FocusRing { control: parent }
                    }
                }
            }
        }
    }

    Component {
        id: toolRow
        Item {
            implicitHeight: row.richResult.path !== undefined ? richCard.implicitHeight : resultBox.implicitHeight
            RichToolResultCard {
                id: richCard
                objectName: "richToolResult"
                visible: row.richResult.path !== undefined
                x: 38
                width: parent.width - 38 - 40
                path: row.richResult.path !== undefined ? row.richResult.path : ""
                subtitle: row.richResult.subtitle !== undefined ? row.richResult.subtitle : ""
                onOpenInPreview: (path) => row.openPreviewRequested(path)
            }
            Rectangle {
                id: resultBox
                objectName: "toolResultBox"
                visible: row.richResult.path === undefined
                x: 38
                width: Math.min(parent.width - 38 - 60, Math.max(boxColumn.implicitWidth + 16, 240))
                implicitHeight: boxColumn.implicitHeight + 16
                radius: 8
                // Green for a result, red for a failure, grey for a simulated call.
                color: row.isShadow ? Qt.rgba(0.5, 0.5, 0.5, 0.06)
                     : row.toolResultIsError ? Qt.rgba(1, 0.23, 0.19, 0.07) : Qt.rgba(0.2, 0.78, 0.35, 0.05)
                DashedOutline { radius: 8; opacity: row.isShadow ? 0.7 : 0; visible: row.isShadow }
                ColumnLayout {
                    id: boxColumn
                    x: 8
                    y: 8
                    width: resultBox.width - 16
                    spacing: 2
                    AbstractButton {
                        objectName: "toolResultToggle"
                        visible: row.hasToolResult
                        onClicked: row.toolResultsExpanded = !row.toolResultsExpanded
                        contentItem: Row {
                            spacing: 4
                            Label {
                                objectName: "toolResultIcon"
                                text: SymbolGlyphs.glyph(row.isShadow ? "eye.slash"
                                                       : row.toolResultIsError ? "exclamationmark.triangle" : "checkmark.circle")
                                color: row.isShadow ? "#6b6b6b" : row.toolResultIsError ? "#FF3B30" : "#34C759"
                                font.pixelSize: 11
                            }
                            Label {
                                visible: row.isShadow
                                text: "(would have)"
                                font.pixelSize: 11
                                font.weight: Font.DemiBold
                                color: "#6b6b6b"
                            }
                            Label {
                                objectName: "toolResultApp"
                                visible: row.metadata && row.metadata.appUsed !== undefined
                                text: visible ? row.metadata.appUsed : ""
                                font.pixelSize: 11
                                font.weight: Font.Medium
                                color: "#6b6b6b"
                            }
                            Label {
                                text: (row.toolResultsExpanded ? "▾" : "▸") + " Tool Result"
                                font.pixelSize: 11
                                color: "#6b6b6b"
                            }
                        }
                        FocusRing { control: parent }
                    }
                    // The self-healing retries got this result: say what they did.
                    Label {
                        objectName: "toolResultHealingNote"
                        visible: row.metadata !== undefined && row.metadata !== null
                                 && row.metadata.healingNote !== undefined
                        Layout.fillWidth: true
                        text: visible ? "Healed: " + row.metadata.healingNote : ""
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        font.weight: Font.Medium
                        color: "#8A6A1F"
                        wrapMode: Text.Wrap
                    }
                    Label {
                        objectName: "toolResultExcerpt"
                        visible: !row.toolResultsExpanded
                        Layout.fillWidth: true
                        text: row.toolResultContent.substring(0, 300)
                        textFormat: Text.PlainText
                        font.family: "monospace"
                        font.pixelSize: 11
                        color: "#6b6b6b"
                        maximumLineCount: 6
                        elide: Text.ElideRight
                        wrapMode: Text.WrapAnywhere
                    }
                    TextEdit {
                        objectName: "toolResultFull"
                        visible: row.toolResultsExpanded
                        Layout.fillWidth: true
                        text: row.toolResultContent
                        textFormat: TextEdit.PlainText
                        font.family: "monospace"
                        font.pixelSize: 11
                        color: "#555"
                        readOnly: true
                        selectByMouse: true
                        wrapMode: Text.WrapAnywhere
                    }
                }
            }
        }
    }
}
