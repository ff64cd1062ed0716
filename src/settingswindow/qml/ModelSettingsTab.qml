import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The Model tab: the "AI Provider" section.
ColumnLayout {
    id: tab

    required property ModelSettingsViewModel viewModel
    // The window can open the provider test.
    property bool canTestProvider: false
    signal openProviderTest()
    readonly property color secondary: "#8E8E93"

    spacing: 20

    SettingsSection {
        title: "AI Provider"

        ComboBox {
            id: providerPicker
            objectName: "providerPicker"
            Layout.preferredWidth: 320
            model: tab.viewModel.providers
            textRole: "name"
            currentIndex: tab.viewModel.providerIndex
            displayText: SymbolGlyphs.glyph(tab.viewModel.providers[currentIndex].symbol) + "  " + currentText
            onActivated: index => tab.viewModel.providerIndex = index
            delegate: ItemDelegate {
                required property var modelData
                required property int index
                width: providerPicker.width
                text: SymbolGlyphs.glyph(modelData.symbol) + "  " + modelData.name
                highlighted: providerPicker.highlightedIndex === index
            }
        }

        RowLayout {
            objectName: "authPicker"
            visible: tab.viewModel.showsAuthPicker
            spacing: 8
            Label { text: "Authentication" }
            TabBar {
                Layout.preferredWidth: 280
                currentIndex: Math.max(0, tab.viewModel.authMethodIndex)
                TabButton {
                    objectName: "apiKeyMethod"
                    text: "API Key"
                    onClicked: tab.viewModel.authMethodIndex = 0
                }
                TabButton {
                    objectName: "oauthMethod"
                    text: "OAuth Login"
                    onClicked: tab.viewModel.authMethodIndex = 1
                }
            }
        }

        Label {
            objectName: "apiKeyLabel"
            visible: tab.viewModel.showsKeyField
            text: "API key"
            color: tab.secondary
        }
        TextField {
            objectName: "apiKeyField"
            visible: tab.viewModel.showsKeyField
            Layout.fillWidth: true
            Accessible.name: "API key"
            echoMode: TextInput.Password
            placeholderText: tab.viewModel.isLoadingKey ? "Reading the stored key…" : tab.viewModel.keyPlaceholder
            text: tab.viewModel.apiKey
            onTextEdited: tab.viewModel.apiKey = text
        }

        ColumnLayout {
            objectName: "signInBlock"
            visible: tab.viewModel.showsSignIn
            Layout.fillWidth: true
            spacing: 8

            ColumnLayout {
                visible: tab.viewModel.showsClientIDField
                Layout.fillWidth: true
                spacing: 4
                Label { text: "Google Cloud OAuth Client ID"; color: tab.secondary }
                TextField {
                    objectName: "googleClientIDField"
                    Layout.fillWidth: true
                    placeholderText: "Your OAuth Client ID"
                    text: tab.viewModel.googleClientID
                    onTextEdited: tab.viewModel.googleClientID = text
                }
            }

            RowLayout {
                objectName: "signedInRow"
                visible: tab.viewModel.signInState === "signedIn"
                Layout.fillWidth: true
                spacing: 8
                Label { text: SymbolGlyphs.glyph("checkmark.circle.fill"); color: "#2E9E4F" }
                Label { text: "Logged in to " + tab.viewModel.providerLabel; color: "#2E9E4F" }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "logOutButton"
                    text: "Log Out"
                    onClicked: tab.viewModel.logOut()
                }
            }
            RowLayout {
                objectName: "waitingRow"
                visible: tab.viewModel.signInState === "waiting"
                Layout.fillWidth: true
                spacing: 8
                BusyIndicator { implicitWidth: 20; implicitHeight: 20; running: parent.visible }
                Label { text: "Waiting for browser login..."; color: tab.secondary }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "cancelLogInButton"
                    text: "Cancel"
                    onClicked: tab.viewModel.cancelLogIn()
                }
            }
            ColumnLayout {
                visible: tab.viewModel.signInState === "signedOut"
                spacing: 4
                PrimaryButton {
                    objectName: "logInButton"
                    text: SymbolGlyphs.glyph("person.badge.key") + "  Log in with " + tab.viewModel.providerLabel
                    accent: "#0A84FF"
                    palette.buttonText: "white"
                    onClicked: tab.viewModel.logIn()
                }
                Label {
                    objectName: "oauthErrorLabel"
                    visible: tab.viewModel.oauthError !== ""
                    text: tab.viewModel.oauthError
                    color: "#C0392B"
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label { text: "Model"; color: tab.secondary }
            ModelPickerView {
                objectName: "settingsModelPicker"
                Layout.fillWidth: true
                discoveryService: tab.viewModel.modelDiscovery
                provider: tab.viewModel.providers[tab.viewModel.providerIndex].id
                baseURL: tab.viewModel.effectiveAPIBaseURL
                modelName: tab.viewModel.modelName
                onModelChosen: name => tab.viewModel.modelName = name
            }
        }

        Label {
            objectName: "baseURLLabel"
            visible: tab.viewModel.showsBaseURL
            text: "Server address"
            color: tab.secondary
        }
        TextField {
            objectName: "baseURLField"
            visible: tab.viewModel.showsBaseURL
            Layout.fillWidth: true
            Accessible.name: "Server address"
            placeholderText: "Base URL"
            font.family: "monospace"
            font.pixelSize: 12
            text: tab.viewModel.apiBaseURL
            onTextEdited: tab.viewModel.apiBaseURL = text
            onEditingFinished: tab.viewModel.refreshModels()
        }

        Button {
            objectName: "testProviderButton"
            visible: tab.canTestProvider && tab.viewModel.showsBaseURL
            text: SymbolGlyphs.glyph("stethoscope") + "  Test Provider"
            onClicked: tab.openProviderTest()
        }
    }
}
