import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The first-run setup: the provider page, then the ready page.
Rectangle {
    id: view

    required property SetupViewModel setup
    readonly property color gold: "#C89B3C"

    color: "#F5F0E8"

    Loader {
        anchors.fill: parent
        sourceComponent: view.setup.currentStep === "ready" ? readyPage : providerPage
    }

    Component {
        id: providerPage
        ScrollView {
            id: scroll
            contentWidth: availableWidth
            ColumnLayout {
                width: scroll.availableWidth
                spacing: 16
                Item { Layout.preferredHeight: 16 }
                ColumnLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 12
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: SymbolGlyphs.glyph("desktopcomputer")
                        font.pixelSize: 48
                        color: view.gold
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Welcome to Tovimble"
                        font.pixelSize: 30
                        font.bold: true
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Choose an AI provider to power your virtual computer."
                        color: "#6b6b6b"
                        horizontalAlignment: Text.AlignHCenter
                    }
                }
                ColumnLayout {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 460
                    Layout.maximumWidth: 460
                    spacing: 8
                    Repeater {
                        model: view.setup.providers
                        delegate: ProviderCard {
                            required property var modelData
                            Layout.fillWidth: true
                            card: modelData
                            chosen: view.setup.selectedProvider === modelData.id
                            onClicked: view.setup.selectProvider(modelData.id)
                        }
                    }
                }
                RowLayout {
                    objectName: "authPicker"
                    visible: view.setup.showsAuthPicker
                    Layout.alignment: Qt.AlignHCenter
                    Label { text: "Authentication" }
                    TabBar {
                        Layout.preferredWidth: 300
                        currentIndex: view.setup.selectedAuthMethod === "apiKey" ? 1 : 0
                        TabButton {
                            objectName: "oauthTab"
                            text: "OAuth Login"
                            onClicked: view.setup.selectedAuthMethod = "oauth"
                        }
                        TabButton {
                            objectName: "apiKeyTab"
                            text: "API Key"
                            onClicked: view.setup.selectedAuthMethod = "apiKey"
                        }
                    }
                }
                TextField {
                    objectName: "apiKeyField"
                    visible: view.setup.showsKeyField
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 460
                    echoMode: TextInput.Password
                    placeholderText: view.setup.keyPlaceholder
                    text: view.setup.apiKey
                    onTextEdited: view.setup.apiKey = text
                    // Later: the page (and this field) goes when the step changes.
                    onAccepted: Qt.callLater(view.setup.advance)
                }
                TextField {
                    objectName: "clientIDField"
                    visible: view.setup.showsClientIDField
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 460
                    placeholderText: "Google Cloud OAuth Client ID"
                    text: view.setup.googleClientID
                    onTextEdited: view.setup.googleClientID = text
                    onAccepted: Qt.callLater(view.setup.advance)
                }
                Item {
                    visible: view.setup.showsOAuth
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: oauthRow.implicitWidth
                    implicitHeight: oauthRow.implicitHeight
                    RowLayout {
                        id: oauthRow
                        spacing: 8
                        Label {
                            visible: view.setup.isOAuthLoggedIn
                            text: SymbolGlyphs.glyph("checkmark.circle.fill") + "  Logged in to " + view.setup.selectedProviderName
                            color: "green"
                        }
                        BusyIndicator {
                            visible: !view.setup.isOAuthLoggedIn && view.setup.isOAuthInProgress
                            running: visible
                            Layout.preferredWidth: 24
                            Layout.preferredHeight: 24
                        }
                        Label {
                            visible: !view.setup.isOAuthLoggedIn && view.setup.isOAuthInProgress
                            text: "Waiting for browser login…"
                            color: "#6b6b6b"
                        }
                        Button {
                            visible: !view.setup.isOAuthLoggedIn && view.setup.isOAuthInProgress
                            text: "Cancel"
                            onClicked: view.setup.cancelOAuth()
                        }
                        PrimaryButton {
                            objectName: "oauthButton"
                            visible: !view.setup.isOAuthLoggedIn && !view.setup.isOAuthInProgress
                            text: SymbolGlyphs.glyph("person.badge.key") + "  Log in with " + view.setup.selectedProviderName
                            onClicked: view.setup.startOAuth()
                        }
                    }
                }
                Label {
                    objectName: "validationError"
                    visible: view.setup.validationError !== ""
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 440
                    text: view.setup.validationError
                    color: "red"
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
                PrimaryButton {
                    objectName: "continueButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Continue"
                    enabled: view.setup.canContinue
                    palette.highlight: view.gold
                    onClicked: view.setup.advance()
                }
                Item { Layout.preferredHeight: 32 }
            }
        }
    }

    Component {
        id: readyPage
        ColumnLayout {
            spacing: 24
            Item { Layout.fillHeight: true }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: SymbolGlyphs.glyph(view.setup.canFinish ? "checkmark.seal.fill" : "square.and.pencil")
                font.pixelSize: 52
                color: view.setup.canFinish ? "green" : view.gold
            }
            Label {
                objectName: "readyTitle"
                Layout.alignment: Qt.AlignHCenter
                text: view.setup.readyTitle
                font.pixelSize: 30
                font.bold: true
            }
            Label {
                objectName: "readyHint"
                visible: text !== ""
                Layout.alignment: Qt.AlignHCenter
                text: view.setup.readyHint
                color: "#6b6b6b"
            }
            Label {
                objectName: "readySummary"
                Layout.alignment: Qt.AlignHCenter
                text: "Provider: " + view.setup.selectedProviderName + " (" + view.setup.authMethodLabel + ")"
                color: "#6b6b6b"
            }
            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 460
                Layout.maximumWidth: 460
                spacing: 6
                Label {
                    visible: view.setup.showsAddressField
                    text: "Server address"
                    font.pixelSize: 11
                    color: "#6b6b6b"
                }
                TextField {
                    objectName: "addressField"
                    visible: view.setup.showsAddressField
                    Layout.fillWidth: true
                    placeholderText: "http://127.0.0.1:8080"
                    text: view.setup.apiBaseURL
                    onTextEdited: view.setup.apiBaseURL = text
                    onEditingFinished: view.setup.refreshModels()
                    // Return moves on to the model, or finishes when it is there.
                    onAccepted: view.setup.canFinish ? Qt.callLater(view.setup.completeSetup) : modelPicker.focusField()
                }
                Label {
                    text: "Model name"
                    font.pixelSize: 11
                    color: "#6b6b6b"
                }
                ModelPickerView {
                    id: modelPicker
                    objectName: "modelPicker"
                    Layout.fillWidth: true
                    discoveryService: view.setup.modelDiscovery
                    provider: view.setup.selectedProvider
                    baseURL: view.setup.apiBaseURL
                    modelName: view.setup.modelName
                    onModelChosen: name => view.setup.modelName = name
                    onAccepted: if (view.setup.canFinish) Qt.callLater(view.setup.completeSetup)
                }
                Label {
                    objectName: "setupFinishError"
                    visible: view.setup.validationError !== ""
                    Layout.fillWidth: true
                    text: view.setup.validationError
                    color: "red"
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 12
                Button {
                    objectName: "backButton"
                    text: "Back"
                    onClicked: view.setup.back()
                }
                PrimaryButton {
                    objectName: "getStartedButton"
                    text: "Get Started"
                    enabled: view.setup.canFinish
                    palette.highlight: view.gold
                    onClicked: view.setup.completeSetup()
                }
            }
            Item { Layout.fillHeight: true }
        }
    }
}
