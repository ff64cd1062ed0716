import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The "Email Account" section: the connected card with "Disconnect", or
// the form that connects a mailbox from a provider preset.
ColumnLayout {
    id: section

    required property EmailAccountSettingsViewModel email
    readonly property color secondary: "#8E8E93"
    readonly property color gold: "#C89B3C"
    readonly property color green: "#34C759"

    spacing: 10

    // The connected card.
    ColumnLayout {
        visible: section.email.isConnected
        Layout.fillWidth: true
        spacing: 8
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: card.implicitHeight + 20
            radius: 8
            color: palette.base
            RowLayout {
                id: card
                anchors.fill: parent
                anchors.margins: 10
                spacing: 10
                Label { text: SymbolGlyphs.glyph("envelope.fill"); color: section.green; font.pixelSize: 16 }
                ColumnLayout {
                    spacing: 2
                    Label {
                        objectName: "emailConnectedAddress"
                        text: section.email.connectedAddress
                        font.pixelSize: 13
                        font.weight: Font.Medium
                    }
                    Label {
                        text: "Connected via " + section.email.connectedHost
                        font.pixelSize: 11
                        color: section.secondary
                    }
                }
                Item { Layout.fillWidth: true }
                Label {
                    text: "Connected"
                    font.pixelSize: 9
                    font.weight: Font.Medium
                    color: section.green
                    leftPadding: 5
                    rightPadding: 5
                    topPadding: 2
                    bottomPadding: 2
                    background: Rectangle { radius: height / 2; color: Qt.rgba(0.2, 0.78, 0.35, 0.2) }
                }
            }
        }
        Button {
            objectName: "emailDisconnectButton"
            flat: true
            text: "\u2715  Disconnect"
            palette.buttonText: "#FF3B30"
            onClicked: section.email.disconnectAccount()
        }
    }

    // The form.
    ColumnLayout {
        visible: !section.email.isConnected
        Layout.fillWidth: true
        spacing: 10

        RowLayout {
            spacing: 8
            Label { text: "Provider"; font.pixelSize: 12 }
            ComboBox {
                objectName: "emailProviderPicker"
                Layout.preferredWidth: 220
                model: section.email.presets
                textRole: "name"
                valueRole: "id"
                currentIndex: Math.max(0, indexOfValue(section.email.selectedPreset))
                onActivated: section.email.selectedPreset = currentValue
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label { text: "Email Address"; font.pixelSize: 11; color: section.secondary }
            TextField {
                objectName: "emailAddressField"
                Layout.fillWidth: true
                placeholderText: "you@example.com"
                text: section.email.address
                onTextEdited: section.email.address = text
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label { text: section.email.passwordLabel; font.pixelSize: 11; color: section.secondary }
            TextField {
                objectName: "emailPasswordField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: section.email.passwordPlaceholder
                text: section.email.password
                onTextEdited: section.email.password = text
            }
        }

        // The guide box of the presets with an app-password page.
        Rectangle {
            visible: section.email.showsGuide
            Layout.fillWidth: true
            implicitHeight: guide.implicitHeight + 20
            radius: 8
            color: Qt.rgba(0.78, 0.61, 0.24, 0.08)
            border.width: 1
            border.color: Qt.rgba(0.78, 0.61, 0.24, 0.3)
            ColumnLayout {
                id: guide
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Label { text: SymbolGlyphs.glyph("info.circle"); color: section.gold; Layout.alignment: Qt.AlignTop }
                    Label {
                        Layout.fillWidth: true
                        text: section.email.helpText
                        font.pixelSize: 11
                        wrapMode: Text.Wrap
                    }
                }
                Repeater {
                    model: section.email.guideSteps
                    delegate: Label {
                        required property string modelData
                        Layout.leftMargin: 22
                        text: modelData
                        font.pixelSize: 11
                        color: section.secondary
                    }
                }
                Button {
                    objectName: "emailGuideButton"
                    text: "\u2197  " + section.email.guideButtonLabel
                    font.pixelSize: 12
                    palette.button: section.gold
                    palette.buttonText: "white"
                    onClicked: section.email.openHelpPage()
                }
            }
        }
        Label {
            objectName: "emailWarningLine"
            visible: !section.email.showsGuide
            Layout.fillWidth: true
            text: section.email.helpText
            font.pixelSize: 11
            color: "#FF9500"
            wrapMode: Text.Wrap
        }

        // The custom server's hosts, ports and TLS.
        GridLayout {
            visible: section.email.isCustom
            Layout.fillWidth: true
            columns: 3
            columnSpacing: 8
            rowSpacing: 4
            Label { text: "IMAP Host"; font.pixelSize: 11; color: section.secondary }
            Label { text: "Port"; font.pixelSize: 11; color: section.secondary }
            Item { implicitWidth: 1 }
            TextField {
                objectName: "emailIMAPHostField"
                Layout.fillWidth: true
                placeholderText: "imap.example.com"
                text: section.email.customIMAPHost
                onTextEdited: section.email.customIMAPHost = text
            }
            TextField {
                objectName: "emailIMAPPortField"
                Layout.preferredWidth: 70
                text: section.email.customIMAPPort
                onTextEdited: section.email.customIMAPPort = text
            }
            Item { implicitWidth: 1 }
            Label { text: "SMTP Host"; font.pixelSize: 11; color: section.secondary }
            Label { text: "Port"; font.pixelSize: 11; color: section.secondary }
            Item { implicitWidth: 1 }
            TextField {
                objectName: "emailSMTPHostField"
                Layout.fillWidth: true
                placeholderText: "smtp.example.com"
                text: section.email.customSMTPHost
                onTextEdited: section.email.customSMTPHost = text
            }
            TextField {
                objectName: "emailSMTPPortField"
                Layout.preferredWidth: 70
                text: section.email.customSMTPPort
                onTextEdited: section.email.customSMTPPort = text
            }
            CheckBox {
                objectName: "emailUseTLSBox"
                text: "Use TLS"
                checked: section.email.customUseTLS
                onToggled: section.email.customUseTLS = checked
                ToolTip.visible: hovered
                ToolTip.text: "Without TLS the password is sent only to a server on this computer."
            }
        }

        Label {
            objectName: "emailStatusLine"
            visible: section.email.statusMessage !== ""
            text: section.email.statusMessage
            font.pixelSize: 11
            color: section.email.statusMessage.indexOf("Error") >= 0 ? "#FF3B30" : section.green
        }
        PrimaryButton {
            objectName: "emailConnectButton"
            enabled: !section.email.connecting && section.email.isFormValid
            text: section.email.connecting ? "Connecting\u2026" : "Connect"
            onClicked: section.email.connectAccount()
        }
    }
}
