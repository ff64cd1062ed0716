import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Root view of the main window: the first-run setup until it completes,
// then the sidebar and the chat pane. It opens the window's sheets: the
// workspace (VM readiness), the health check, the recovery sheet and the
// fork sheets; the settings window binds to `viewState.showSettings`.
Item {
    id: root

    required property AppCoordinator coordinator
    readonly property ChatViewModel chat: coordinator.chatViewModel
    readonly property bool inSetup: chat !== null && chat.phase === "setup"
    readonly property color gold: "#C89B3C"
    // The flags of the window's sheets and the failure awaiting recovery.
    readonly property ContentViewModel viewState: contentState

    ContentViewModel {
        id: contentState
        objectName: "contentState"
        coordinator: root.coordinator
    }

    Loader {
        id: phaseLoader
        objectName: "phaseLoader"
        anchors.fill: parent
        sourceComponent: root.inSetup ? setupComponent : shellComponent
    }

    Component {
        id: setupComponent
        Item {
            SetupView {
                anchors.fill: parent
                setup: root.coordinator.setupViewModel
            }
            Button {
                objectName: "vmReadinessButton"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 12
                flat: true
                text: "VM Readiness…"
                onClicked: contentState.showWorkspace = true
            }
        }
    }

    Component {
        id: shellComponent
        SplitView {
            orientation: Qt.Horizontal
            SidebarView {
                SplitView.preferredWidth: 280
                SplitView.minimumWidth: 240
                chat: root.chat
                settingsStore: root.coordinator.settingsStore
                onOpenWorkspace: contentState.showWorkspace = true
                onOpenSettings: contentState.showSettings = true
                onOpenEvals: evalsSheet.open()
            }
            ChatView {
                SplitView.fillWidth: true
                chat: root.chat
                vmState: root.coordinator.vmState
                notifications: root.coordinator.notifications
                onRestartWorkspaceRequested: contentState.handleRecoveryAction("restartVM")
                pauseBanner: root.coordinator.budgetPauseBanner
                metrics: root.coordinator.streamingMetrics
                assistantName: root.coordinator.settingsStore.assistantName
            }
        }
    }

    // A sheet: a modal popup in the middle of the window whose content is
    // built when it opens and dropped when it closes.
    component Sheet: Popup {
        id: sheet
        // Bound to the flag that drives the sheet; closing the sheet in any
        // way clears that flag through onClosed.
        property bool shown: false
        property Component content
        anchors.centerIn: Overlay.overlay
        modal: true
        focus: true
        padding: 0
        closePolicy: Popup.CloseOnEscape
        onShownChanged: shown ? open() : close()
        Component.onCompleted: if (shown) open()
        // Closed while its driver still asks for it (the next of a queue).
        Connections {
            target: sheet
            function onClosed() {
                Qt.callLater(() => { if (sheet.shown && !sheet.visible) sheet.open() })
            }
        }
        contentItem: Loader {
            active: sheet.visible
            sourceComponent: sheet.content
        }
    }

    Sheet {
        id: readinessSheet
        objectName: "vmReadinessSheet"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        shown: contentState.showWorkspace
        onClosed: contentState.showWorkspace = false
        // Built on opening, so the panel measures the boot images afresh.
        content: VMReadinessView {
            viewModel: root.coordinator.vmReadiness
            onDone: contentState.showWorkspace = false
        }
    }

    Sheet {
        id: healthCheckSheet
        objectName: "healthCheckSheet"
        // While a run is in progress the screen offers no way out.
        closePolicy: root.coordinator.healthCheck && root.coordinator.healthCheck.isRunning
                     ? Popup.NoAutoClose : Popup.CloseOnEscape
        shown: contentState.showHealthCheck && root.coordinator.healthCheck !== null
        onClosed: contentState.showHealthCheck = false
        content: HealthCheckView {
            healthCheck: root.coordinator.healthCheck
            accent: root.gold
            onDone: contentState.showHealthCheck = false
            onInstallAssets: {
                contentState.showHealthCheck = false
                contentState.showWorkspace = true
            }
        }
    }

    Sheet {
        id: recoverySheet
        objectName: "recoverySheet"
        // Only its actions close it.
        closePolicy: Popup.NoAutoClose
        shown: contentState.hasPendingRecovery
        onClosed: contentState.dismissRecovery()
        content: RecoveryView {
            title: contentState.recoveryTitle
            message: contentState.recoveryMessage
            symbol: contentState.recoverySymbol
            detail: contentState.recoveryDetail
            hasDetail: contentState.recoveryHasDetail
            actions: contentState.recoveryActions
            accent: root.gold
            onActionChosen: (action) => {
                contentState.handleRecoveryAction(action)
                contentState.dismissRecovery()
            }
        }
    }

    Sheet {
        id: compareSheet
        objectName: "compareSheet"
        shown: root.chat !== null && root.chat.hasPendingComparison
        onClosed: if (root.chat) root.chat.closeComparison()
        content: ConversationCompareView {
            comparison: root.chat.comparison
            accent: root.gold
            onMerge: root.chat.mergeComparedFork()
            onClose: root.chat.closeComparison()
        }
    }

    Sheet {
        id: forkCloseSheet
        objectName: "forkCloseSheet"
        shown: root.chat !== null && root.chat.hasClosingFork
        onClosed: if (root.chat) root.chat.cancelClosingFork()
        content: ForkCloseSheet {
            forkTitle: root.chat.closingForkTitle
            canMerge: root.chat.closingForkHasParent
            problem: root.chat.errorMessage
            accent: root.gold
            onMerge: root.chat.mergeClosingFork()
            onDiscard: root.chat.discardClosingFork()
            onCancel: root.chat.cancelClosingFork()
        }
    }

    Sheet {
        id: mcpApprovalSheet
        objectName: "mcpApprovalSheet"
        shown: root.chat !== null && root.chat.hasPendingMCPApproval
        // Closed without an answer: the request is cancelled.
        onClosed: if (root.chat && root.chat.hasPendingMCPApproval) root.chat.resolveMCPApproval("cancelled")
        content: MCPConnectionApprovalView {
            requestID: root.chat.pendingMCPApprovalID
            serviceName: root.chat.pendingMCPServiceName
            reason: root.chat.pendingMCPReason
            credentialKeys: root.chat.pendingMCPCredentialKeys
            accent: root.gold
            onAnswered: (answer, credentials) => root.chat.resolveMCPApproval(answer, credentials)
        }
    }

    // The outcome of an export chosen in the sidebar, for a few seconds.
    Label {
        id: exportNotice
        objectName: "exportNotice"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 96
        visible: false
        text: root.chat ? root.chat.lastExportMessage : ""
        color: root.chat && !root.chat.lastExportSucceeded ? "#FF3B30" : palette.windowText
        padding: 8
        leftPadding: 14
        rightPadding: 14
        background: Rectangle { radius: height / 2; color: palette.window; border.color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
        Timer {
            id: exportNoticeTimer
            interval: 4000
            onTriggered: exportNotice.visible = false
        }
        Connections {
            target: root.chat
            function onLastExportResultChanged() {
                exportNotice.visible = root.chat.hasExportResult
                exportNoticeTimer.restart()
            }
        }
    }

    Popup {
        id: evalsSheet
        objectName: "evalsSheet"
        anchors.centerIn: parent
        modal: true
        padding: 0
        closePolicy: Popup.NoAutoClose
        // Built on opening and dropped on closing, which stops a run.
        contentItem: Loader {
            active: evalsSheet.visible
            sourceComponent: EvalsView {
                coordinator: root.coordinator
                onDone: evalsSheet.close()
            }
        }
    }
}
