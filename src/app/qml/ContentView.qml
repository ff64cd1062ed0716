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
    // The agent activity panel beside the chat; off at launch.
    property bool showActivityPanel: false

    // The notices stand above the setup or the chat, which take the room
    // left: none of them covers what the window shows.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Something that went wrong at start-up and was repaired, said once.
        Rectangle {
            id: startupNotice
            objectName: "startupNotice"
            visible: root.coordinator.startupNotice !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(root.width - 40, 640)
            Layout.topMargin: 8
            implicitHeight: noticeRow.implicitHeight + 20
            radius: 10
            color: "#FFF4E0"
            border.color: Qt.rgba(0.78, 0.61, 0.24, 0.6)
            RowLayout {
                id: noticeRow
                anchors { fill: parent; margins: 10 }
                spacing: 10
                Label {
                    objectName: "startupNoticeText"
                    Layout.fillWidth: true
                    text: root.coordinator.startupNotice
                    // A path has no spaces to break at.
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    font.pixelSize: 12
                }
                Button {
                    objectName: "startupNoticeDismiss"
                    text: "OK"
                    onClicked: root.coordinator.dismissStartupNotice()
                }
            }
        }

        // The workspace was stopped to keep room on this computer's disk: why,
        // until the person boots it again or dismisses this.
        Rectangle {
            id: diskStopBanner
            objectName: "workspaceDiskBanner"
            readonly property string notice: root.coordinator.vmReadiness ? root.coordinator.vmReadiness.diskStopNotice : ""
            visible: notice !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(root.width - 40, 640)
            Layout.topMargin: 8
            implicitHeight: diskStopRow.implicitHeight + 20
            radius: 10
            color: "#FDECEC"
            border.color: Qt.rgba(0.75, 0.22, 0.17, 0.6)
            RowLayout {
                id: diskStopRow
                anchors { fill: parent; margins: 10 }
                spacing: 10
                Label {
                    objectName: "workspaceDiskBannerText"
                    Layout.fillWidth: true
                    text: diskStopBanner.notice
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    font.pixelSize: 12
                }
                Button {
                    objectName: "workspaceDiskBannerOpen"
                    text: "VM Readiness…"
                    onClicked: readinessSheet.open()
                }
                Button {
                    objectName: "workspaceDiskBannerDismiss"
                    text: "OK"
                    onClicked: root.coordinator.vmReadiness.dismissDiskStopNotice()
                }
            }
        }

        // The data folder cannot be written: what still works, for the whole run.
        Rectangle {
            objectName: "readOnlyBanner"
            visible: root.coordinator.readOnlyNotice !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(root.width - 40, 640)
            Layout.topMargin: 8
            implicitHeight: readOnlyText.implicitHeight + 20
            radius: 10
            color: "#FDECEC"
            border.color: Qt.rgba(0.75, 0.22, 0.17, 0.6)
            Label {
                id: readOnlyText
                objectName: "readOnlyBannerText"
                anchors { fill: parent; margins: 10 }
                text: root.coordinator.readOnlyNotice
                wrapMode: Text.Wrap
                font.pixelSize: 12
            }
        }

        Loader {
            id: phaseLoader
            objectName: "phaseLoader"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Below a notice, a gap before the setup or the chat.
            Layout.topMargin: startupNotice.visible || diskStopBanner.visible || root.coordinator.readOnlyNotice !== "" ? 8 : 0
            sourceComponent: root.inSetup ? setupComponent : shellComponent
        }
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
                onClicked: readinessSheet.open()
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
                onNewChatStarted: chatView.focusComposer()
            }
            Item {
                SplitView.fillWidth: true
                // The chat's toolbar.
                Rectangle {
                    id: chatToolbar
                    anchors { left: parent.left; top: parent.top; right: activitySlot.left }
                    height: 34
                    color: "#FBF9F5"
                    // Where no border can be drawn around the window the
                    // agent acts on, this says so.
                    HostActivityLine {
                        objectName: "hostActivityLine"
                        anchors { left: parent.left; leftMargin: 12; right: activityToggle.left; rightMargin: 12
                                  verticalCenter: parent.verticalCenter }
                        indicator: root.coordinator.hostActivity
                    }
                    ActivityPanelToggle {
                        id: activityToggle
                        anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
                        shown: root.showActivityPanel
                        enabled: root.coordinator.eventStore !== null
                        onToggled: root.showActivityPanel = !root.showActivityPanel
                    }
                }
                ChatView {
                    id: chatView
                    anchors { left: parent.left; top: chatToolbar.bottom; bottom: parent.bottom; right: activitySlot.left }
                    chat: root.chat
                    vmState: root.coordinator.vmState
                    notifications: root.coordinator.notifications
                    onRestartWorkspaceRequested: contentState.handleRecoveryAction("restartVM")
                    pauseBanner: root.coordinator.budgetPauseBanner
                    autonomousLoop: root.chat ? root.chat.autonomousLoop : null
                    metrics: root.coordinator.streamingMetrics
                    assistantName: root.coordinator.settingsStore.assistantName
                    eventStore: root.coordinator.eventStore
                    taskRunner: root.coordinator.taskRunner
                    branchEnabled: true
                    onBranchRequested: (messageID) => root.chat.forkConversation(messageID)
                    onOpenPreviewFile: (path) => root.previewFile(path)
                    onOpenWorkspaceFile: (path) => {
                        root.coordinator.openWorkspaceFile(path)
                        contentState.showWorkspace = true
                    }
                }
                // Slides in from the trailing edge with a fade.
                Item {
                    id: activitySlot
                    anchors { right: parent.right; top: parent.top; bottom: parent.bottom }
                    readonly property bool shown: root.showActivityPanel && root.coordinator.eventStore !== null
                    width: shown ? 340 : 0
                    opacity: shown ? 1 : 0
                    clip: true
                    Behavior on width { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
                    Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
                    Loader {
                        objectName: "activityPanelLoader"
                        active: activitySlot.shown
                        width: 340
                        height: parent.height
                        sourceComponent: AgentActivityPanel {
                            eventStore: root.coordinator.eventStore
                            chat: root.chat
                            onCloseRequested: root.showActivityPanel = false
                        }
                    }
                }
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

    // A workspace file named in the chat, previewed in the window.
    property string previewPath: ""
    function previewFile(path) {
        root.previewPath = path
        filePreviewSheet.open()
    }
    Sheet {
        id: filePreviewSheet
        objectName: "filePreviewPopup"
        width: Math.min(900, root.width - 40)
        height: Math.min(660, root.height - 40)
        closePolicy: Popup.CloseOnEscape
        onClosed: root.previewPath = ""
        content: FilePreviewSheet {
            vmState: root.coordinator.vmState
            vmPath: root.previewPath
            onDone: filePreviewSheet.close()
            onOpenExternally: (path) => root.coordinator.fileOpener.open(path)
        }
    }

    // The workspace's desktop: its apps' windows, the dock, and file
    // transfer with this computer.
    Sheet {
        id: workspaceSheet
        objectName: "workspaceSheet"
        width: Math.max(900, root.width - 60)
        height: Math.max(600, root.height - 60)
        shown: contentState.showWorkspace
        onClosed: contentState.showWorkspace = false
        content: DesktopDropZone {
            vmState: root.coordinator.vmState
            apps: root.coordinator
            onDone: contentState.showWorkspace = false
        }
    }

    // The full-screen terminal covers everything while the workspace state
    // says so; the sheet steps aside for it.
    Loader {
        id: fullscreenTerminal
        objectName: "fullscreenTerminal"
        width: root.width
        height: root.height
        z: 100
        readonly property bool shown: root.coordinator.vmState.isTerminalFullscreen
                                      && root.coordinator.terminalApp !== null
        active: shown || opacity > 0
        focus: shown
        y: shown ? 0 : root.height
        opacity: shown ? 1 : 0
        Behavior on y { NumberAnimation { duration: 250; easing.type: Easing.InOutQuad } }
        Behavior on opacity { NumberAnimation { duration: 250; easing.type: Easing.InOutQuad } }
        onShownChanged: if (shown) contentState.showWorkspace = false
        sourceComponent: FullscreenTerminalView {
            vmState: root.coordinator.vmState
            terminalApp: root.coordinator.terminalApp
        }
    }


    // Opened from the setup, the workspace's dock and the health check.
    Sheet {
        id: readinessSheet
        objectName: "vmReadinessSheet"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        // Built on opening, so the panel measures the boot images afresh.
        content: VMReadinessView {
            viewModel: root.coordinator.vmReadiness
            onDone: readinessSheet.close()
        }
    }

    Sheet {
        id: healthCheckSheet
        objectName: "healthCheckSheet"
        // It opens by itself over the chat, maybe while the person types: it
        // takes the keyboard as every sheet does, so the draft stays as it
        // was and no Return sends it from behind the sheet.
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
                readinessSheet.open()
            }
            onSettingsRequested: {
                contentState.showHealthCheck = false
                root.coordinator.notifications.post("OpenSettings", "Model")
            }
        }
    }

    Sheet {
        id: recoverySheet
        objectName: "recoverySheet"
        // Escape, a click beside it or its close button dismiss it.
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        shown: contentState.hasPendingRecovery
        onClosed: contentState.dismissRecovery()
        content: RecoveryView {
            onCloseRequested: recoverySheet.close()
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

    // A recorded turn opened with "/replay"; a re-run opens its new
    // conversation and clears the recording, which closes the sheet.
    Sheet {
        id: replaySheet
        objectName: "replaySheet"
        shown: root.chat !== null && root.chat.hasPendingReplay
        onClosed: if (root.chat) root.chat.closeReplay()
        content: ReplayView {
            replay: root.chat.replayView
            accent: root.gold
            onRerun: (prompt, live) => root.chat.startReplay(prompt, live)
            onClose: root.chat.closeReplay()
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
            serviceID: root.chat.pendingMCPServiceID
            serviceName: root.chat.pendingMCPServiceName
            summary: root.chat.pendingMCPServiceSummary
            systemImage: root.chat.pendingMCPSystemImage
            authRequirement: root.chat.pendingMCPAuthRequirement
            reason: root.chat.pendingMCPReason
            credentialKeys: root.chat.pendingMCPCredentialKeys
            savedCredentials: root.chat.savedMCPCredentials()
            emailProviders: root.chat.emailProviderChoices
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
        // As wide as its words, at most the window's width less a margin:
        // a long path wraps, anywhere when it has no break.
        width: Math.min(implicitWidth, parent.width - 32)
        visible: false
        text: root.chat ? root.chat.lastExportMessage : ""
        color: root.chat && !root.chat.lastExportSucceeded ? "#FF3B30" : palette.windowText
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        horizontalAlignment: Text.AlignHCenter
        padding: 8
        leftPadding: 14
        rightPadding: 14
        background: Rectangle { radius: Math.min(height / 2, 16); color: palette.window; border.color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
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

    // Opened by its flag: the sidebar's gear, recovery actions, "OpenSettings".
    SettingsSheet {
        id: settingsSheet
        coordinator: root.coordinator
        onClosed: contentState.showSettings = false
        Connections {
            target: contentState
            function onShowSettingsChanged() {
                if (contentState.showSettings && !settingsSheet.visible) {
                    settingsSheet.initialTab = contentState.settingsTab
                    settingsSheet.open()
                }
            }
        }
    }
}
