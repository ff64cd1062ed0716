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
    // The workspace's state, for what the agent is doing.
    property VMState vmState: null
    // Where "OpenSettings" is posted; null leaves those actions to dismiss only.
    property AppNotifications notifications: null

    // Asks the host to boot the workspace again (a "Restart VM" action).
    signal restartWorkspaceRequested()
    function focusComposer() { composer.focusField() }
    // The keyboard goes back to the composer from a card that is done only
    // when the card, the composer or no field had it: a field the person
    // writes in elsewhere (the sidebar's search, a rename) keeps it.
    function returnKeyboardFrom(card) {
        const holder = pane.Window.activeFocusItem
        let mayTake = holder === null
        for (let item = holder; item !== null && !mayTake; item = item.parent)
            mayTake = item === composer || item === card
        // The card's focus fell back to a scope around it when it hid.
        for (let item = card; item !== null && !mayTake; item = item.parent)
            mayTake = item === holder
        if (mayTake)
            composer.focusField()
    }

    // What the banner's actions do; every one but the copy clears the error.
    function handleErrorAction(action) {
        switch (action) {
        case "retry":
            // It clears the banner itself, and knows what the banner was.
            chat.retryLastMessage()
            return
        case "editConfig":
        case "switchProvider":
        case "openSettings":
            if (notifications)
                notifications.post("OpenSettings")
            chat.dismissError()
            return
        case "copyDebugReport":
            chat.copyErrorMessage()
            return
        case "restartVM":
            restartWorkspaceRequested()
            chat.dismissError()
            return
        }
        chat.dismissError()
    }
    property string assistantName: "Tovimble"
    // Feeds the live tool-call cards; left out when null.
    property AgentEventStore eventStore: null
    // The running autonomous run, shown above the messages while it has tasks.
    property AutonomousAgentLoop autonomousLoop: null
    // The "/auto" runner, shown above the messages while it has phases.
    property PhasedTaskRunner taskRunner: null
    // Shows "Branch here" on messages; branchRequested carries the message.
    property bool branchEnabled: false
    signal branchRequested(string messageID)
    // A tool result's workspace file to open.
    signal openPreviewFile(string path)
    // A produced file, opened in the workspace's app for it.
    signal openWorkspaceFile(string path)
    readonly property color gold: "#C89B3C"
    readonly property bool emptyStateShown: messageList.count === 0 && !chat.isProcessing

    color: "#FBF9F5"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // An interrupted autonomous run, offered at launch, at the top of
        // the pane until it is resumed or discarded. Like every banner here
        // it takes its own place in the column: the list starts below it,
        // so no reply shows through it.
        AutonomousResumeBannerView {
            id: resumeBanner
            objectName: "resumeRunBanner"
            readonly property bool shown: pane.chat.hasPendingResume
            visible: shown
            Layout.fillWidth: true
            Layout.topMargin: 10
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            opacity: shown ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
            offer: pane.chat.pendingResumeSnapshot
            onResumeRequested: pane.chat.resumePendingAutonomousRun()
            onViewPlanRequested: pane.chat.inspectResumePlan()
            onDiscardRequested: pane.chat.discardPendingAutonomousRun()
        }

        Loader {
            objectName: "privacyStrip"
            active: pane.chat.hasActiveConversation && pane.chat.activePrivacy !== "normal"
            visible: active
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            sourceComponent: PrivacyHeaderStrip { privacy: pane.chat.activePrivacy }
        }

        // A finished shadow run, offered for real; a newer run replaces it.
        Loader {
            objectName: "shadowReplayBanner"
            active: pane.chat.hasShadowRunToReplay
            visible: active
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            sourceComponent: ShadowReplayBannerView {
                summary: pane.chat.shadowRunSummary
                onReplay: pane.chat.replayShadowRun()
                onDismiss: pane.chat.dismissShadowRun()
                opacity: 0
                y: -8
                Component.onCompleted: { opacity = 1; y = 0 }
                Behavior on opacity { NumberAnimation { duration: 180 } }
                Behavior on y { NumberAnimation { duration: 180 } }
            }
        }

        StatusPillView {
            objectName: "statusPill"
            visible: pane.chat.isProcessing
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            status: pane.vmState ? pane.vmState.agentStatus : "thinking"
            task: pane.vmState ? pane.vmState.agentTask : ""
            activity: pane.chat.currentActivity
            sessionTokens: pane.chat.sessionTokenTotal
        }

        TestHarnessPillView {
            objectName: "testHarnessPill"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: visible ? 4 : 0
            harness: pane.chat.testHarness
        }

        Loader {
            objectName: "taskProgressLoader"
            // Only in the run's own conversation.
            active: pane.autonomousLoop !== null && pane.autonomousLoop.taskCount > 0
                    && pane.autonomousLoop.conversationID === pane.chat.activeConversationID
            visible: active
            Layout.fillWidth: true
            Layout.topMargin: 4
            sourceComponent: TaskProgressPanel {
                loop: pane.autonomousLoop
                onCancelRequested: pane.chat.stopCurrentTurn()
            }
        }

        Loader {
            objectName: "taskRunnerLoader"
            active: pane.taskRunner !== null && (pane.taskRunner.phases.length > 0 || pane.taskRunner.active)
                    && pane.chat.showsTaskRunner
            visible: active
            Layout.fillWidth: true
            Layout.topMargin: 4
            sourceComponent: TaskRunnerPanel {
                runner: pane.taskRunner
                onStopRequested: pane.chat.stopCurrentTurn()
            }
        }

        // The newest compacted segment of the open conversation; a tap
        // opens its sheet.
        CompactionBannerView {
            id: compactionBanner
            objectName: "compactionBanner"
            readonly property bool shown: pane.chat.compactionBanner.segmentID !== undefined
            visible: shown
            opacity: shown ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 150 } }
            Layout.fillWidth: true
            Layout.topMargin: shown ? 4 : 0
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            segment: pane.chat.compactionBanner
            accent: pane.gold
            onClicked: pane.chat.inspectLatestCompactedSegment()
        }

        // The empty state: greeting and suggestion cards.
        ColumnLayout {
            objectName: "emptyState"
            visible: pane.emptyStateShown
            Layout.fillWidth: true
            // The cards' width limit must not narrow the whole column.
            Layout.maximumWidth: Number.POSITIVE_INFINITY
            Layout.fillHeight: true
            // Under a run's panel and a banner in a short window the
            // greeting gives way: the composer never leaves the window.
            Layout.minimumHeight: 0
            clip: true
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
                if (!following)
                    return
                positionViewAtEnd()
                // It stops at the extent the view last counted, short of a
                // row that grew since (a block built late above the screen).
                if (contentY < followY() - 0.5)
                    contentY = followY()
            }
            // Where following keeps contentY: the newest row's end at the
            // list's end, as positionViewAtEnd places it. A function, not a
            // binding: setting contentY from it moves originY, which would
            // feed a binding back into itself.
            function followY() {
                return Math.max(originY - topMargin, originY + contentHeight - height)
            }
            property bool keepingEnd: false
            function keepEnd() {
                if (following && count > 0 && !keepingEnd) {
                    keepingEnd = true
                    contentY = followY()
                    keepingEnd = false
                }
                Qt.callLater(followIfFollowing)
            }
            // The keys' scrolling: "oldest", "newest", "pageUp", "pageDown".
            function scrollTo(where) {
                cancelFlick()
                if (where === "oldest") {
                    following = false
                    positionViewAtBeginning()
                } else if (where === "newest") {
                    following = true
                    positionViewAtEnd()
                } else {
                    // Decided before the move: a move that shifts the origin
                    // would otherwise be taken back to the end.
                    const step = height * 0.9 * (where === "pageUp" ? -1 : 1)
                    const target = Math.max(topY, Math.min(endY, contentY + step))
                    following = target >= endY - 1
                    contentY = target
                }
            }
            // Home, End, Page Up and Page Down while the list (or a message's
            // text, which lets them through) has the keyboard.
            Keys.onPressed: (event) => {
                const modifiers = event.modifiers & ~Qt.KeypadModifier
                if (modifiers !== Qt.NoModifier && modifiers !== Qt.ControlModifier)
                    return
                const where = event.key === Qt.Key_Home ? "oldest" : event.key === Qt.Key_End ? "newest"
                            : event.key === Qt.Key_PageUp ? "pageUp" : event.key === Qt.Key_PageDown ? "pageDown" : ""
                if (where === "")
                    return
                scrollTo(where)
                event.accepted = true
            }
            // A click in the list gives it the keyboard.
            TapHandler {
                onTapped: messageList.forceActiveFocus(Qt.MouseFocusReason)
            }
            // A drag or flick is the person's: the end is not kept under it.
            onMovementStarted: following = false
            onMovementEnded: following = atYEnd
            onFlickEnded: following = atYEnd
            // The wheel scrolls from the list's own extent, counted afresh
            // at every step: the flickable's kept extent lags behind rows
            // measured again as they are built, and stopped the wheel short
            // of the newest message.
            readonly property real topY: originY - topMargin
            readonly property real endY: Math.max(topY, originY + contentHeight + bottomMargin - height)
            WheelHandler {
                objectName: "messageWheel"
                target: null
                acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                onWheel: (event) => {
                    const step = event.pixelDelta.y !== 0 ? event.pixelDelta.y
                                                          : event.angleDelta.y / 120 * 72
                    messageList.cancelFlick()
                    if (step > 0)
                        messageList.following = false
                    messageList.contentY = Math.max(messageList.topY,
                                                    Math.min(messageList.endY, messageList.contentY - step))
                    event.accepted = true
                    if (step <= 0)
                        Qt.callLater(() => { messageList.following = messageList.contentY >= messageList.endY - 1 })
                }
            }
            onCountChanged: Qt.callLater(followIfFollowing)
            // Any growth (a streamed reply, a block or a row built late, an
            // image) is followed in the frame that draws it: positionViewAtEnd
            // would lay the list out inside its own layout, and the later
            // pass alone left the frame drawn with the newest row below the
            // fold, and moved the whole list in a frame of its own. The later
            // pass still runs for a newest row not built yet. The end moves
            // with originY as well as contentHeight.
            onOriginYChanged: keepEnd()
            onContentHeightChanged: keepEnd()
            onHeightChanged: keepEnd()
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
                visibleTop: messageList.contentY - y
                visibleBottom: messageList.contentY + messageList.height - y
                eventStore: pane.eventStore
                chat: pane.chat
                conversationID: pane.chat.activeConversationID
                branchEnabled: pane.branchEnabled
                onBranchRequested: (messageID) => pane.branchRequested(messageID)
                onOpenPreviewRequested: (path) => pane.openPreviewFile(path)
                onOpenInWorkspaceRequested: (path) => pane.openWorkspaceFile(path)
                onTraceRequested: (messageID) => {
                    traceSheet.turnID = messageID
                    traceSheet.open()
                }
                // A reply's block above the screen built at its real
                // height: the screen stays on what it showed. Only for a
                // row reaching into the screen: the list itself keeps the
                // screen still when a row wholly above it changes height.
                onReplyBlockResized: (delta, above) => {
                    if (above && !messageList.following && y < messageList.contentY
                            && y + height > messageList.contentY)
                        messageList.contentY += delta
                }
            }
        }

        // A tool call that waits for the person's approval.
        ToolApprovalCard {
            id: approvalCard
            objectName: "toolApprovalCard"
            approvals: pane.chat.toolApprovals
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: visible ? 6 : 0
            onFinished: pane.returnKeyboardFrom(approvalCard)
        }

        // The error banner: the error message as recovery advice.
        RecoveryBannerView {
            objectName: "errorBanner"
            visible: pane.chat.errorMessage !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            error: pane.chat.errorRecovery
            onActionChosen: (action) => pane.handleErrorAction(action)
            // The root view shows the full sheet for a "ShowRecovery" notice.
            offersSheet: pane.notifications !== null
            onSheetRequested: pane.notifications.post("ShowRecovery", pane.chat.errorNotice)
        }

        // A failed self-critique: keep refining the reply, or let it stand.
        ContinuePromptView {
            id: continuePrompt
            objectName: "critiqueContinueBanner"
            readonly property var pending: pane.chat.pendingSingleTurnCritique
            readonly property bool shown: pending.reason !== undefined
            visible: shown || opacity > 0
            opacity: shown ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
            transform: Translate {
                y: continuePrompt.shown ? 0 : 12
                Behavior on y { NumberAnimation { duration: 200 } }
            }
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: visible ? 6 : 0
            scoreText: pending.scoreText !== undefined ? pending.scoreText : ""
            tint: pending.tint !== undefined ? pending.tint : "red"
            reason: pending.reason !== undefined ? pending.reason : ""
            suggestedImprovement: pending.suggestedImprovement !== undefined ? pending.suggestedImprovement : ""
            onContinueRequested: pane.chat.resolveSingleTurnCritique("refine")
            onStopRequested: pane.chat.resolveSingleTurnCritique("stop")
        }
        // A learned workflow like the message just sent.
        WorkflowSuggestionBanner {
            id: workflowBanner
            objectName: "workflowSuggestionBanner"
            readonly property bool shown: pane.chat.hasPendingWorkflowSuggestion
            chat: pane.chat
            visible: shown || opacity > 0
            opacity: shown ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
            transform: Translate {
                y: workflowBanner.shown ? 0 : 12
                Behavior on y { NumberAnimation { duration: 200 } }
            }
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: visible ? 6 : 0
        }
        // A clarifying question of the last reply.
        ClarificationBanner {
            objectName: "clarificationBanner"
            chat: pane.chat
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: visible ? 6 : 0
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
            // From the pause itself: the banner's own visibility follows the
            // loader's, so it cannot decide whether the loader shows.
            visible: active && pane.pauseBanner.visible
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: visible ? 6 : 0
            sourceComponent: BudgetPauseBanner { viewModel: pane.pauseBanner }
        }

        // The specialist agent of the open conversation; a click opens the
        // picker, as the composer's agent button does.
        ActiveAgentBadge {
            id: agentBadge
            visible: pane.chat.agentPicker !== null && pane.chat.activeAgent.name !== undefined
            Layout.leftMargin: 16
            Layout.bottomMargin: visible ? 6 : 0
            name: visible ? pane.chat.activeAgent.name : ""
            emoji: visible ? pane.chat.activeAgent.emoji : ""
            division: visible ? pane.chat.activeAgent.division : ""
            agentColor: visible ? pane.chat.activeAgent.color : ""
            handoffCount: visible ? pane.chat.activeAgent.handoffCount : 0
            onClicked: agentPickerPopup.open()
        }

        Composer {
            id: composer
            objectName: "composer"
            Layout.fillWidth: true
            chat: pane.chat
            assistantName: pane.assistantName
            onScrollRequested: (where) => messageList.scrollTo(where)
            onAgentPickerRequested: agentPickerPopup.open()
        }
    }

    // Voice input while it is busy, floating in the pane's bottom-right
    // corner above the composer.
    VoiceControlHUDView {
        id: voiceHud
        objectName: "voiceHud"
        z: 2
        chat: pane.chat
        // Above the composer, whose height takes in its status lines, and
        // above the agent's badge, which a narrow pane puts under it.
        anchors { right: parent.right; bottom: parent.bottom }
        anchors { rightMargin: 20; bottomMargin: composer.height + (agentBadge.visible ? agentBadge.height + 6 : 0) + 14 }
    }

    Popup {
        id: agentPickerPopup
        objectName: "agentPickerPopup"
        modal: true
        anchors.centerIn: parent
        padding: 0
        Loader {
            active: agentPickerPopup.visible && pane.chat.agentPicker !== null
            sourceComponent: AgentPickerView { model: pane.chat.agentPicker }
        }
        Connections {
            target: pane.chat.agentPicker
            function onCloseRequested() { agentPickerPopup.close() }
        }
    }

    // The saved run's whole plan, while the person inspects it; dismissing
    // the sheet closes the inspection and leaves the offer.
    Popup {
        id: resumePlanSheet
        objectName: "resumePlanSheet"
        anchors.centerIn: parent
        width: Math.max(520, Math.min(640, pane.width - 40))
        height: Math.max(480, Math.min(640, pane.height - 40))
        modal: true
        focus: true  // so Escape reaches it and closes it
        padding: 0
        onClosed: pane.chat.closeResumePlan()
        Component.onCompleted: if (pane.chat.isInspectingResumePlan) open()
        Connections {
            target: pane.chat
            function onPendingResumeSnapshotChanged() {
                if (pane.chat.isInspectingResumePlan)
                    resumePlanSheet.open()
                else
                    resumePlanSheet.close()
            }
        }
        contentItem: ResumePlanView {
            objectName: "resumePlanInspector"
            offer: pane.chat.resumePlanInspection
            onResumeRequested: pane.chat.resumePendingAutonomousRun()
            onDiscardRequested: pane.chat.discardPendingAutonomousRun()
            onCloseRequested: pane.chat.closeResumePlan()
        }
    }

    // The compacted segment being inspected; closing the sheet ends the
    // inspection, a restore closes it.
    Popup {
        id: compactedSegmentPopup
        objectName: "compactedSegmentPopup"
        anchors.centerIn: parent
        width: Math.max(560, Math.min(640, pane.width - 40))
        height: Math.max(480, Math.min(600, pane.height - 40))
        modal: true
        focus: true  // so Escape reaches it and closes it
        padding: 0
        onClosed: pane.chat.closeCompactedSegment()
        Component.onCompleted: if (pane.chat.isInspectingCompactedSegment) open()
        Connections {
            target: pane.chat
            function onInspectingCompactedSegmentChanged() {
                if (pane.chat.isInspectingCompactedSegment)
                    compactedSegmentPopup.open()
                else
                    compactedSegmentPopup.close()
            }
        }
        contentItem: Loader {
            active: compactedSegmentPopup.visible
            sourceComponent: CompactedSegmentSheet {
                objectName: "compactedSegmentSheet"
                segment: pane.chat.compactedSegmentSheet
                problem: pane.chat.errorMessage
                accent: pane.gold
                onRestore: pane.chat.restoreInspectedSegment()
                onClose: pane.chat.closeCompactedSegment()
            }
        }
    }

    // The trace of one turn, built afresh each time it opens.
    Popup {
        id: traceSheet
        objectName: "traceSheet"
        property string turnID
        anchors.centerIn: parent
        width: Math.min(920, pane.width - 40)
        height: Math.min(600, pane.height - 40)
        modal: true
        focus: true  // so Escape reaches it and closes it
        padding: 0
        contentItem: Loader {
            active: traceSheet.visible && pane.eventStore !== null
            sourceComponent: TurnTraceView {
                eventStore: pane.eventStore
                conversationID: pane.chat.activeConversationID
                turnID: traceSheet.turnID
                chat: pane.chat
                onCloseRequested: traceSheet.close()
            }
        }
    }

    // Escape stops the turn; while a call waits on a card, the chat's or a
    // block's, it denies that call instead (ToolApprovalDetails) and the
    // turn goes on, told so.
    Shortcut {
        sequence: "Escape"
        enabled: (pane.chat.isProcessing || pane.chat.isTaskRunnerActive)
                 && pane.chat.toolApprovals.frontRequestID === ""
        onActivated: pane.chat.stopCurrentTurn()
    }
}
