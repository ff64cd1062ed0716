import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The Tools tab: "Enabled Apps", "Custom Tools", "Workspace" with the shared folders,
// "Host Control" (when the app has it), "Chat Platforms", "Local Network
// Access" (when the app has the local server), "Training Data"
// (when the app has the miner), "Agent Soul & Memories" and
// "Web Search".
ColumnLayout {
    id: tab

    required property SettingsViewModel settings
    readonly property color secondary: "#8E8E93"

    spacing: 20

    Component.onCompleted: settings.webSearch.loadKeys()

    SettingsSection {
        title: "Enabled Apps"
        GridLayout {
            columns: 3
            columnSpacing: 16
            rowSpacing: 2
            Repeater {
                model: tab.settings.enabledApps
                delegate: CheckBox {
                    id: appSwitch
                    required property var modelData
                    objectName: "app_" + modelData.id
                    text: modelData.name
                    checked: modelData.enabled
                    onClicked: tab.settings.setAppEnabled(modelData.id, checked)
                    contentItem: RowLayout {
                        spacing: 6
                        Item { implicitWidth: appSwitch.indicator.width + appSwitch.spacing - 6 }
                        Label {
                            Layout.preferredWidth: 16
                            horizontalAlignment: Text.AlignHCenter
                            text: SymbolGlyphs.glyph(appSwitch.modelData.symbol)
                            color: appSwitch.modelData.color
                        }
                        Label { text: appSwitch.modelData.name }
                    }
                }
            }
        }
    }

    SettingsSection {
        objectName: "customToolsSection"
        title: "Custom Tools"
        visible: tab.settings.customTools !== null
        Loader {
            Layout.fillWidth: true
            active: tab.settings.customTools !== null
            sourceComponent: CustomToolsView {
                viewModel: tab.settings.customTools
            }
        }
    }

    SettingsSection {
        title: "Workspace"
        WorkspaceSettingsSection {
            Layout.fillWidth: true
            workspace: tab.settings.workspace
        }
    }

    SettingsSection {
        objectName: "emailAccountSection"
        title: "Email Account"
        EmailAccountSection {
            Layout.fillWidth: true
            email: tab.settings.email
        }
    }

    SettingsSection {
        objectName: "calendarSection"
        title: "Calendar"
        Switch {
            objectName: "calendarEnabledSwitch"
            text: "Let the agent manage my calendar"
            checked: tab.settings.email.calendarEnabled
            onToggled: tab.settings.email.calendarEnabled = checked
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "The agent can list, create, change and delete events only while this is on. Events are kept in: "
                  + tab.settings.email.calendarServerSummary + "."
            font.pixelSize: 11
            color: tab.secondary
        }
        // A CalDAV server (Nextcloud, Radicale, Fastmail, …) instead of the app's own files.
        GridLayout {
            objectName: "calendarServerForm"
            visible: !tab.settings.email.usesCalendarServer
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 8
            rowSpacing: 6
            Label { text: "CalDAV address"; font.pixelSize: 12 }
            TextField {
                objectName: "calendarServerField"
                Layout.fillWidth: true
                placeholderText: "https://dav.example.com/calendars/me/personal/"
                text: tab.settings.email.calendarServerField
                onTextEdited: tab.settings.email.calendarServerField = text
                onAccepted: tab.settings.email.saveCalendarServer()
            }
            Label { text: "Account"; font.pixelSize: 12 }
            TextField {
                objectName: "calendarUsernameField"
                Layout.fillWidth: true
                text: tab.settings.email.calendarUsernameField
                onTextEdited: tab.settings.email.calendarUsernameField = text
                onAccepted: tab.settings.email.saveCalendarServer()
            }
            Label { text: "Password"; font.pixelSize: 12 }
            TextField {
                objectName: "calendarPasswordField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: "Kept in the keyring"
                text: tab.settings.email.calendarPasswordField
                onTextEdited: tab.settings.email.calendarPasswordField = text
                onAccepted: tab.settings.email.saveCalendarServer()
            }
            Item { implicitWidth: 1 }
            Button {
                objectName: "calendarServerSaveButton"
                text: "Use Server"
                onClicked: tab.settings.email.saveCalendarServer()
            }
        }
        Button {
            objectName: "calendarServerRemoveButton"
            visible: tab.settings.email.usesCalendarServer
            text: "Use Tovimble's Own Calendar"
            onClicked: tab.settings.email.removeCalendarServer()
        }
        Label {
            objectName: "calendarServerStatus"
            visible: text !== ""
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: tab.settings.email.calendarServerStatus
            font.pixelSize: 11
            color: text.startsWith("Error") ? "#C0392B" : tab.secondary
        }
    }

    SettingsSection {
        objectName: "hostControlSection"
        title: "Host Control (Desktop Apps)"
        visible: tab.settings.hostControl !== null
        Loader {
            Layout.fillWidth: true
            active: tab.settings.hostControl !== null
            sourceComponent: HostControlSettingsPane { viewModel: tab.settings.hostControl }
        }
    }

    SettingsSection {
        objectName: "chatPlatformsSection"
        title: "Chat Platforms"
        // The row summarises the gateway and opens its own sheet.
        Button {
            id: gatewayRow
            objectName: "platformGatewayRow"
            visible: tab.settings.platformGateway !== null
            Layout.fillWidth: true
            flat: true
            onClicked: gatewaySheet.open()
            contentItem: RowLayout {
                spacing: 6
                Label {
                    Layout.preferredWidth: 16
                    horizontalAlignment: Text.AlignHCenter
                    text: SymbolGlyphs.glyph("bubble.left.and.bubble.right")
                    color: "#C89B3C"
                }
                ColumnLayout {
                    spacing: 1
                    Label { text: "Platform Gateway"; font.pixelSize: 13 }
                    Label { text: "Connect Telegram, Discord, Slack, WhatsApp"; font.pixelSize: 11; color: tab.secondary }
                }
                Item { Layout.fillWidth: true }
                Rectangle {
                    readonly property int count: tab.settings.platformGateway ? tab.settings.platformGateway.connectedCount : 0
                    readonly property color tint: count > 0 ? "#34C759" : tab.secondary
                    objectName: "platformGatewayBadge"
                    visible: tab.settings.platformGateway !== null && tab.settings.platformGateway.isEnabled
                    implicitWidth: badgeText.implicitWidth + 10
                    implicitHeight: badgeText.implicitHeight + 4
                    radius: height / 2
                    color: Qt.rgba(tint.r, tint.g, tint.b, 0.2)
                    Label {
                        id: badgeText
                        objectName: "platformGatewayBadgeText"
                        anchors.centerIn: parent
                        text: parent.count + " connected"
                        font.pixelSize: 9
                        font.weight: Font.Medium
                        color: parent.tint
                    }
                }
                Label { text: SymbolGlyphs.glyph("chevron.right"); color: tab.secondary; font.pixelSize: 11 }
            }
        }
        Popup {
            id: gatewaySheet
            objectName: "gatewaySheet"
            onVisibleChanged: SheetStack.setShown(gatewaySheet, visible)
            parent: Overlay.overlay
            anchors.centerIn: parent
            modal: true
            focus: true
            padding: 0
            closePolicy: Popup.CloseOnEscape
            contentItem: Loader {
                active: gatewaySheet.visible && tab.settings.platformGateway !== null
                sourceComponent: GatewaySettingsView {
                    viewModel: tab.settings.platformGateway
                    onDone: gatewaySheet.close()
                }
            }
        }
    }

    SettingsSection {
        objectName: "localNetworkSection"
        title: "Local Network Access"
        visible: tab.settings.localServer !== null
        Loader {
            Layout.fillWidth: true
            active: tab.settings.localServer !== null
            sourceComponent: LocalNetworkSection { server: tab.settings.localServer }
        }
    }

    SettingsSection {
        objectName: "trainingDataSection"
        title: "Training Data"
        visible: tab.settings.trainingData !== null
        Loader {
            Layout.fillWidth: true
            active: tab.settings.trainingData !== null
            sourceComponent: TrainingDataSection { trainingData: tab.settings.trainingData }
        }
    }

    SettingsSection {
        title: "Agent Soul & Memories"
        SoulMemoriesSection {
            Layout.fillWidth: true
            viewModel: tab.settings.profile
        }
    }

    SettingsSection {
        title: "Web Search"
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "Searches go to the first service below that has a key, and to DuckDuckGo when none has one. Keys are kept in the keyring."
            font.pixelSize: 11
            color: tab.secondary
        }
        RowLayout {
            spacing: 6
            Label { text: "Search service:"; font.pixelSize: 12 }
            Label {
                objectName: "activeSearchService"
                text: tab.settings.webSearch.activeServiceText
                font.pixelSize: 12
                font.weight: Font.Medium
            }
        }
        Repeater {
            model: tab.settings.webSearch.services
            delegate: RowLayout {
                id: serviceRow
                required property var modelData
                Layout.fillWidth: true
                spacing: 8
                Label { text: serviceRow.modelData.name; Layout.preferredWidth: 110 }
                TextField {
                    objectName: "searchKey_" + serviceRow.modelData.id
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                    placeholderText: tab.settings.webSearch.isLoading ? "Reading the stored key…" : "API key"
                    text: tab.settings.webSearch.keys[serviceRow.modelData.id] || ""
                    onTextEdited: tab.settings.webSearch.setKey(serviceRow.modelData.id, text)
                }
            }
        }
    }
}
