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
            ChatView {
                SplitView.fillWidth: true
                chat: root.chat
                pauseBanner: root.coordinator.budgetPauseBanner
                metrics: root.coordinator.streamingMetrics
                assistantName: root.coordinator.settingsStore.assistantName
            }
        }
    }

    // The settings window's "Test Provider" button opens this.
    function showProviderTest() {
        providerTestSheet.open()
    }

    Popup {
        id: providerTestSheet
        objectName: "providerTestSheet"
        anchors.centerIn: parent
        modal: true
        padding: 0
        // Built on opening: each opening starts from a fresh sheet.
        contentItem: Loader {
            active: providerTestSheet.visible
            sourceComponent: ProviderTestView {
                healthCheck: root.coordinator.healthCheck
                onDone: providerTestSheet.close()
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
