import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Root view of the main window: the first-run setup until it completes,
// then the sidebar and the chat pane. The VM readiness sheet is reachable
// from both.
Item {
    id: root

    required property AppCoordinator coordinator
    readonly property ChatViewModel chat: coordinator.chatViewModel
    readonly property bool inSetup: chat !== null && chat.phase === "setup"
    // The agent activity panel beside the chat; off at launch.
    property bool showActivityPanel: false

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
                onOpenWorkspace: readinessSheet.open()
            }
            Item {
                SplitView.fillWidth: true
                // The chat's toolbar.
                Rectangle {
                    id: chatToolbar
                    anchors { left: parent.left; top: parent.top; right: activitySlot.left }
                    height: 34
                    color: "#FBF9F5"
                    ActivityPanelToggle {
                        anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
                        shown: root.showActivityPanel
                        enabled: root.coordinator.eventStore !== null
                        onToggled: root.showActivityPanel = !root.showActivityPanel
                    }
                }
                ChatView {
                    anchors { left: parent.left; top: chatToolbar.bottom; bottom: parent.bottom; right: activitySlot.left }
                    chat: root.chat
                    pauseBanner: root.coordinator.budgetPauseBanner
                    metrics: root.coordinator.streamingMetrics
                    assistantName: root.coordinator.settingsStore.assistantName
                    eventStore: root.coordinator.eventStore
                    branchEnabled: true
                    onBranchRequested: (messageID) => root.chat.branchConversation(messageID)
                    onOpenPreviewFile: (path) => root.coordinator.fileOpener.open(path)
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

    Popup {
        id: readinessSheet
        objectName: "vmReadinessSheet"
        anchors.centerIn: parent
        modal: true
        padding: 0
        // Built on opening, so the panel measures the boot images afresh.
        contentItem: Loader {
            active: readinessSheet.visible
            sourceComponent: VMReadinessView {
                viewModel: root.coordinator.vmReadiness
                onDone: readinessSheet.close()
            }
        }
    }
}
