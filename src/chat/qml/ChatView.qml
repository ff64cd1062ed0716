import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The chat pane: the open conversation's messages, following a streaming
// reply, the error banner and the composer; the empty state with its
// suggestion cards while nothing has been said.
Rectangle {
    id: pane

    required property ChatViewModel chat
    // The budget's pause banner and the live figures of a streaming reply;
    // left out when null.
    property BudgetPauseBannerViewModel pauseBanner: null
    property StreamingMetricsViewModel metrics: null
    property string assistantName: "Tovimble"
    readonly property color gold: "#C89B3C"
    readonly property bool emptyStateShown: messageList.count === 0 && !chat.isProcessing

    color: "#FBF9F5"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Label {
            objectName: "privacyStrip"
            visible: pane.chat.hasActiveConversation && pane.chat.activePrivacy !== "normal"
            Layout.fillWidth: true
            Layout.margins: 8
            horizontalAlignment: Text.AlignHCenter
            text: pane.chat.activePrivacy === "incognito"
                  ? SymbolGlyphs.glyph("lock.shield.fill") + "  Incognito — not saved, not remembered"
                  : SymbolGlyphs.glyph("eye.slash.fill") + "  Ephemeral — not saved"
            color: "#6b6b6b"
            font.pixelSize: 11
        }

        Label {
            objectName: "statusPill"
            visible: pane.chat.isProcessing
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            text: (pane.chat.currentActivity !== "" ? pane.chat.currentActivity : "Thinking…")
                  + (pane.chat.sessionTokenTotal > 0 ? "  ·  " + pane.chat.sessionTokenTotal + " tokens" : "")
            font.pixelSize: 11
            color: "#6b6b6b"
            leftPadding: 10
            rightPadding: 10
            topPadding: 4
            bottomPadding: 4
            background: Rectangle { radius: height / 2; color: Qt.rgba(0.78, 0.61, 0.24, 0.12) }
        }

        // The empty state: greeting and suggestion cards.
        ColumnLayout {
            objectName: "emptyState"
            visible: pane.emptyStateShown
            Layout.fillWidth: true
            // The cards' width limit must not narrow the whole column.
            Layout.maximumWidth: Number.POSITIVE_INFINITY
            Layout.fillHeight: true
            spacing: 32
            Item { Layout.fillHeight: true }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 80
                height: 80
                radius: 40
                gradient: Gradient {
                    GradientStop { position: 0; color: "#E3C27A" }
                    GradientStop { position: 1; color: pane.gold }
                }
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "How can I help you today?"
                font.pixelSize: 22
                font.weight: Font.Medium
            }
            GridLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 460
                Layout.preferredWidth: 460
                columns: 2
                rowSpacing: 12
                columnSpacing: 12
                Repeater {
                    model: [
                        { icon: "doc.text", title: "Write a document", subtitle: "Draft a report, email, or notes", prompt: "Help me write a document" },
                        { icon: "magnifyingglass", title: "Research a topic", subtitle: "Search and summarize information", prompt: "Help me research" },
                        { icon: "chevron.left.forwardslash.chevron.right", title: "Write some code", subtitle: "Create scripts or edit files", prompt: "Help me write some code" },
                        { icon: "lightbulb", title: "Brainstorm ideas", subtitle: "Explore concepts and plans", prompt: "Help me brainstorm" }
                    ]
                    delegate: SuggestionCard {
                        required property var modelData
                        required property int index
                        objectName: "suggestionCard" + index
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1  // two equal columns
                        symbol: modelData.icon
                        title: modelData.title
                        subtitle: modelData.subtitle
                        onClicked: pane.chat.sendSuggestion(modelData.prompt)
                    }
                }
            }
            Item { Layout.fillHeight: true }
        }

        // The chat column's message list.
        ListView {
            id: messageList
            objectName: "messageList"
            visible: !pane.emptyStateShown
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 12
            topMargin: 12
            bottomMargin: 12
            model: pane.chat.messages
            // Rows are built only near the visible area.
            reuseItems: false
            cacheBuffer: 600
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { }

            // Follows the newest content until the person scrolls away from
            // the bottom; back at the bottom, it follows again. Only the
            // person's own scrolling decides: the list's estimate of rows not
            // yet built moves contentY by itself while a reply grows.
            property bool following: true
            property string conversationID
            function followIfFollowing() {
                if (following)
                    positionViewAtEnd()
            }
            onMovementEnded: following = atYEnd
            onFlickEnded: following = atYEnd
            WheelHandler {
                // Only watches: the list itself scrolls.
                target: null
                onWheel: (event) => {
                    if (event.angleDelta.y > 0)
                        messageList.following = false
                    else
                        Qt.callLater(() => { messageList.following = messageList.atYEnd })
                }
            }
            onCountChanged: Qt.callLater(followIfFollowing)
            onContentHeightChanged: Qt.callLater(followIfFollowing)
            onHeightChanged: Qt.callLater(followIfFollowing)
            onVisibleChanged: Qt.callLater(followIfFollowing)
            Connections {
                target: pane.chat
                // Also sent for every streamed change: only another
                // conversation brings the list back to its newest message.
                function onActiveConversationChanged() {
                    if (messageList.conversationID === pane.chat.activeConversationID)
                        return
                    messageList.conversationID = pane.chat.activeConversationID
                    messageList.following = true
                    Qt.callLater(messageList.followIfFollowing)
                }
                // A message asked for (a search hit) is centred; the request
                // is cleared once it has been served.
                function onPendingScrollToMessageIDChanged() {
                    const id = pane.chat.pendingScrollToMessageID
                    if (id === "")
                        return
                    Qt.callLater(() => {
                        const row = pane.chat.messages.rowOf(id)
                        if (row >= 0) {
                            messageList.following = false
                            messageList.positionViewAtIndex(row, ListView.Center)
                        }
                        clearPendingScrollTimer.messageID = id
                        clearPendingScrollTimer.restart()
                    })
                }
                function onIsProcessingChanged() {
                    if (pane.chat.isProcessing) {
                        messageList.following = true
                        Qt.callLater(messageList.followIfFollowing)
                    }
                }
            }

            Timer {
                id: clearPendingScrollTimer
                property string messageID
                interval: 300
                onTriggered: {
                    // Rows built since then may have moved it: centred again.
                    const row = pane.chat.messages.rowOf(messageID)
                    if (row >= 0 && !messageList.following)
                        messageList.positionViewAtIndex(row, ListView.Center)
                    pane.chat.clearPendingScroll(messageID)
                }
            }

            delegate: ChatMessageRow {
                width: messageList.width
            }
        }

        // What waits on the person: a clarifying question, a failed
        // self-critique, an interrupted autonomous run, a recorded turn to
        // run again.
        ClarificationBanner {
            objectName: "clarificationBanner"
            chat: pane.chat
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: visible ? 6 : 0
        }
        CritiqueContinueBanner {
            objectName: "critiqueContinueBanner"
            chat: pane.chat
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: visible ? 6 : 0
        }
        ResumeRunBanner {
            objectName: "resumeRunBanner"
            chat: pane.chat
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: visible ? 6 : 0
        }
        ReplayCard {
            objectName: "replayCard"
            chat: pane.chat
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: visible ? 6 : 0
        }

        // The error banner.
        Rectangle {
            objectName: "errorBanner"
            visible: pane.chat.errorMessage !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            implicitHeight: errorRow.implicitHeight + 16
            radius: 8
            color: Qt.rgba(1, 0, 0, 0.08)
            RowLayout {
                id: errorRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8
                Label { text: SymbolGlyphs.glyph("exclamationmark.triangle.fill"); color: "red" }
                Label {
                    objectName: "errorText"
                    Layout.fillWidth: true
                    text: pane.chat.errorMessage
                    wrapMode: Text.Wrap
                }
                Button {
                    objectName: "retryButton"
                    text: "Retry"
                    onClicked: pane.chat.retryLastMessage()
                }
                Button {
                    text: "Dismiss"
                    flat: true
                    onClicked: pane.chat.dismissError()
                }
            }
        }

        Loader {
            objectName: "streamingMetricsLoader"
            active: pane.metrics !== null && pane.metrics.active
            visible: active
            Layout.alignment: Qt.AlignHCenter
            sourceComponent: StreamingMetricsStrip { viewModel: pane.metrics }
        }

        Loader {
            objectName: "budgetPauseBannerLoader"
            active: pane.pauseBanner !== null
            visible: active && item !== null && item.visible
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: visible ? 6 : 0
            sourceComponent: BudgetPauseBanner { viewModel: pane.pauseBanner }
        }

        Composer {
            id: composer
            objectName: "composer"
            Layout.fillWidth: true
            chat: pane.chat
            assistantName: pane.assistantName
        }
    }

    Shortcut {
        sequence: "Escape"
        enabled: pane.chat.isProcessing
        onActivated: pane.chat.stopCurrentTurn()
    }
}
