import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A "python_act" call: its code, its standard output and error as they
// stream in, and the tool calls the code makes. Output chunks are appended
// to what is shown, and only the newest part of each stream is kept.
ToolCallCardFrame {
    id: card
    objectName: "codeActCard"
    required property string callID
    required property string argumentsJson
    property AgentEventStore eventStore: null
    property ChatViewModel chat: null
    property string conversationID
    property string messageID
    readonly property int childCount: childFeed.count
    readonly property string code: ToolCallCards.textArgument(argumentsJson, "code")
    readonly property int tailLimit: ToolCallCards.codeActTailLimit()
    property alias stdoutText: stdoutEdit.text
    property alias stderrText: stderrEdit.text
    // The block's calls that reach past the workspace and wait for the
    // person: asked here alone while the card is on screen, through the
    // same list as every approval card. Call ids repeat, across
    // conversations and within one, so the block is known by its
    // conversation, its reply and its call id.
    readonly property var approvals: chat !== null ? chat.toolApprovals : null
    readonly property var waiting: approvals !== null && approvals.count >= 0
                                   ? approvals.requestsOfBlock(conversationID, messageID, callID) : []
    property var shownBlock: null
    onWaitingChanged: if (waiting.length > 0) expanded = true

    function showBlock() {
        hideBlock()
        if (approvals === null)
            return
        shownBlock = { approvals: approvals, conversationID: conversationID, messageID: messageID, callID: callID }
        approvals.showBlockCard(conversationID, messageID, callID)
    }
    function hideBlock() {
        // The list may have gone first, with the chat.
        if (shownBlock !== null && shownBlock.approvals)
            shownBlock.approvals.hideBlockCard(shownBlock.conversationID, shownBlock.messageID, shownBlock.callID)
        shownBlock = null
    }
    onConversationIDChanged: showBlock()
    onMessageIDChanged: showBlock()
    onApprovalsChanged: showBlock()
    Component.onDestruction: hideBlock()

    symbol: "curlybraces"
    title: "python_act"
    expanded: true
    badges: {
        const list = [{ text: ToolCallCards.codeLineCountLabel(code), bold: false }]
        if (childFeed.count > 0)
            list.push({ text: childFeed.count + (childFeed.count === 1 ? " tool" : " tools"), bold: true })
        return list
    }

    function appendTo(edit, text) {
        edit.insert(edit.length, text)
        if (edit.length > card.tailLimit)
            edit.remove(0, edit.length - card.tailLimit)
    }

    Component.onCompleted: {
        showBlock()
        if (chat === null)
            return
        const output = chat.codeActLiveOutput(conversationID, messageID, callID)
        stdoutEdit.text = output.stdout
        stderrEdit.text = output.stderr
    }
    Connections {
        target: card.chat
        function onCodeActOutputAppended(conversationID, messageID, toolCallID, text, isStderr) {
            if (toolCallID === card.callID && conversationID === card.conversationID
                    && messageID.toUpperCase() === card.messageID.toUpperCase())
                card.appendTo(isStderr ? stderrEdit : stdoutEdit, text)
        }
    }

    ChildEventFeed {
        id: childFeed
        eventStore: card.eventStore
        callID: card.callID
        origin: "codeact"
        conversationID: card.conversationID
        messageID: card.messageID
        limit: 400
        active: card.eventStore !== null
    }

    Repeater {
        model: card.waiting
        delegate: Rectangle {
            id: ask
            objectName: "codeActApproval"
            required property var modelData
            Layout.fillWidth: true
            implicitHeight: askColumn.implicitHeight + 16
            radius: 6
            color: Qt.rgba(0.78, 0.61, 0.24, 0.08)
            border.width: 1
            border.color: Qt.rgba(0.78, 0.61, 0.24, 0.6)
            ColumnLayout {
                id: askColumn
                anchors.fill: parent
                anchors.margins: 8
                spacing: 4
                Label {
                    objectName: "codeActApprovalTitle"
                    Layout.fillWidth: true
                    text: "Allow " + ask.modelData.toolName + "? The block asks for it."
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                ToolApprovalDetails {
                    Layout.fillWidth: true
                    request: ask.modelData
                    front: card.approvals.frontRequestID === ask.modelData.requestID
                    hint: "Escape denies"
                    onAnswered: (decision) => card.approvals.answer(ask.modelData.requestID, decision)
                }
            }
        }
    }
    ColumnLayout {
        objectName: "codeSection"
        visible: card.code !== ""
        spacing: 2
        Layout.fillWidth: true
        CardSectionLabel { text: "CODE" }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: codeText.implicitHeight + 12
            radius: 4
            color: Qt.rgba(0, 0, 0, 0.04)
            Flickable {
                anchors.fill: parent
                anchors.margins: 6
                contentWidth: codeText.implicitWidth
                flickableDirection: Flickable.HorizontalFlick
                clip: true
                TextEdit {
                    id: codeText
                    text: card.code
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: "#1d1d1f"
                }
            }
        }
    }
    ColumnLayout {
        objectName: "stdoutSection"
        visible: stdoutEdit.length > 0
        spacing: 2
        Layout.fillWidth: true
        CardSectionLabel { text: "STDOUT" }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: stdoutEdit.implicitHeight + 12
            radius: 4
            color: Qt.rgba(0, 0, 0, 0.04)
            TextEdit {
                id: stdoutEdit
                objectName: "stdoutText"
                x: 6
                y: 6
                width: parent.width - 12
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: Text.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 11
                color: "#1d1d1f"
            }
        }
    }
    ColumnLayout {
        objectName: "stderrSection"
        visible: stderrEdit.length > 0
        spacing: 2
        Layout.fillWidth: true
        CardSectionLabel { text: "STDERR"; color: Qt.rgba(1, 0.23, 0.19, 0.8) }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: stderrEdit.implicitHeight + 12
            radius: 4
            color: Qt.rgba(1, 0.23, 0.19, 0.06)
            TextEdit {
                id: stderrEdit
                objectName: "stderrText"
                x: 6
                y: 6
                width: parent.width - 12
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: Text.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 11
                color: Qt.rgba(1, 0.23, 0.19, 0.85)
            }
        }
    }
    Loader {
        objectName: "childSection"
        active: card.eventStore !== null
        visible: active
        sourceComponent: ChildEventSection { label: "INNER TOOL CALLS"; feed: childFeed }
    }
}
