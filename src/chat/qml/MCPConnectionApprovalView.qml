import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The agent asks to connect a catalogue service: what it is, why the agent
// wants it, and the credentials it needs. Allow hands them back with the
// approval; Deny refuses. Each request is answered once.
Pane {
    id: view

    required property string requestID
    required property string serviceID
    required property string serviceName
    required property string reason
    required property var credentialKeys
    property string summary: ""
    property string systemImage: ""
    // "none", "apiKey" or "oauth".
    property string authRequirement: "none"
    // What the keyring holds for the fields, by key.
    property var savedCredentials: ({})
    // The e-mail providers: [{id, displayName, hint, needsHosts}].
    property var emailProviders: []
    property color accent: "#C89B3C"

    readonly property bool isEmail: serviceID === "email"
    property var credentials: ({})
    property int providerIndex: 0
    property bool isConnecting: false
    readonly property var provider: emailProviders.length > 0 ? emailProviders[providerIndex] : null
    readonly property bool needsHosts: provider !== null && provider.needsHosts === true

    // "approved" with {key: value}, or "denied".
    signal answered(string answer, var credentials)

    implicitWidth: 400
    implicitHeight: isEmail ? 520 : 380
    padding: 0

    // GITHUB_PERSONAL_ACCESS_TOKEN -> Github Personal Access Token
    function fieldLabel(key) {
        return key.split("_").filter(p => p.length > 0)
                  .map(p => p.charAt(0).toUpperCase() + p.slice(1).toLowerCase()).join(" ")
    }
    function value(key) { return credentials[key] === undefined ? "" : credentials[key] }
    function setValue(key, text) {
        const next = Object.assign({}, credentials)
        next[key] = text
        credentials = next
    }
    readonly property bool canApprove: {
        if (isConnecting)
            return false
        if (authRequirement !== "apiKey")
            return true
        if (isEmail) {
            const address = value("EMAIL_ADDRESS").trim()
            if (address.indexOf("@") < 0 || address.indexOf(".") < 0 || value("EMAIL_PASSWORD").trim() === "")
                return false
            return !needsHosts || (value("IMAP_HOST").trim() !== "" && value("SMTP_HOST").trim() !== "")
        }
        for (let i = 0; i < credentialKeys.length; ++i) {
            if (value(credentialKeys[i]).trim() === "")
                return false
        }
        return true
    }
    function approve() {
        if (!canApprove)
            return
        isConnecting = true
        if (isEmail && provider)
            setValue("EMAIL_PROVIDER", provider.id)
        answered("approved", credentials)
    }

    // A new request starts from what the keyring holds.
    function reset() {
        credentials = Object.assign({}, savedCredentials)
        providerIndex = 0
        isConnecting = false
    }
    onRequestIDChanged: reset()
    Component.onCompleted: reset()

    component Caption: Label {
        font.pixelSize: 11
        font.capitalization: Font.AllUppercase
        opacity: 0.6
    }
    component FieldLabel: Label {
        font.pixelSize: 11
        opacity: 0.6
    }
    component CredentialField: TextField {
        required property string key
        objectName: "mcpCredential_" + key
        Layout.fillWidth: true
        text: view.value(key)
        onTextEdited: view.setValue(key, text)
    }

    Keys.onReturnPressed: approve()
    Keys.onEnterPressed: approve()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 24
            Layout.bottomMargin: 0
            spacing: 10
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: SymbolGlyphs.glyph(view.systemImage)
                color: view.accent
                font.pixelSize: 36
            }
            Label {
                objectName: "mcpTitle"
                Layout.alignment: Qt.AlignHCenter
                text: "Connect to " + view.serviceName
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: view.summary
                font.pixelSize: 12
                opacity: 0.65
                wrapMode: Text.Wrap
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 16
            implicitHeight: reasonRow.implicitHeight + 24
            radius: 8
            color: Qt.rgba(0.5, 0.5, 0.5, 0.12)
            RowLayout {
                id: reasonRow
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8
                Label {
                    Layout.alignment: Qt.AlignTop
                    text: SymbolGlyphs.glyph("brain.head.profile")
                    font.pixelSize: 11
                    opacity: 0.6
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Caption { text: "Agent's reason"; font.pixelSize: 10 }
                    Label {
                        objectName: "mcpReason"
                        Layout.fillWidth: true
                        text: view.reason
                        wrapMode: Text.Wrap
                    }
                }
            }
        }

        // The credential area: the e-mail account, the service's keys, a
        // sign-in note, or nothing.
        ColumnLayout {
            objectName: "mcpEmailSection"
            visible: view.isEmail
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 16
            spacing: 10
            Caption { text: "Email Account" }
            ComboBox {
                objectName: "mcpEmailProvider"
                Layout.fillWidth: true
                model: view.emailProviders.map(p => p.displayName)
                currentIndex: view.providerIndex
                onActivated: (index) => {
                    view.providerIndex = index
                    view.setValue("EMAIL_PROVIDER", view.emailProviders[index].id)
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                FieldLabel { text: "Email Address" }
                CredentialField { key: "EMAIL_ADDRESS"; placeholderText: "you@example.com" }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                FieldLabel { text: "Password / App Password" }
                CredentialField { key: "EMAIL_PASSWORD"; echoMode: TextInput.Password; placeholderText: "Enter password" }
            }
            Label {
                objectName: "mcpEmailHint"
                Layout.fillWidth: true
                text: view.provider ? view.provider.hint : ""
                visible: text !== ""
                color: "#FF9500"
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }
            RowLayout {
                visible: view.needsHosts
                Layout.fillWidth: true
                spacing: 8
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    FieldLabel { text: "IMAP Host" }
                    CredentialField { key: "IMAP_HOST"; placeholderText: "imap.example.com" }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    FieldLabel { text: "SMTP Host" }
                    CredentialField { key: "SMTP_HOST"; placeholderText: "smtp.example.com" }
                }
            }
        }
        ColumnLayout {
            visible: !view.isEmail && view.authRequirement === "apiKey" && view.credentialKeys.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 16
            spacing: 10
            Caption { text: "Credentials" }
            Repeater {
                model: view.isEmail ? [] : view.credentialKeys
                delegate: ColumnLayout {
                    required property string modelData
                    Layout.fillWidth: true
                    spacing: 4
                    FieldLabel { text: view.fieldLabel(modelData) }
                    CredentialField {
                        key: modelData
                        echoMode: TextInput.Password
                        placeholderText: "Enter " + view.fieldLabel(modelData)
                    }
                }
            }
        }
        RowLayout {
            visible: !view.isEmail && view.authRequirement === "oauth"
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 16
            spacing: 6
            Label { text: SymbolGlyphs.glyph("globe"); opacity: 0.6 }
            Label { text: "You'll be redirected to sign in with " + view.serviceName; opacity: 0.6 }
        }

        // True to the permission rules: a plug-in tool without a rule of
        // its own asks before each run.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 16
            spacing: 6
            Label { Layout.alignment: Qt.AlignTop; text: SymbolGlyphs.glyph("shield.checkered"); font.pixelSize: 11; opacity: 0.6 }
            Label {
                objectName: "mcpPermissionNote"
                Layout.fillWidth: true
                text: "Tools whose names end in _read, _list, _search, _get or _view run without asking. "
                      + "Every other tool asks before it runs."
                font.pixelSize: 11
                opacity: 0.6
                wrapMode: Text.Wrap
            }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 12
            Layout.bottomMargin: 20
            spacing: 12
            Button {
                objectName: "mcpDenyButton"
                text: "Deny"
                flat: true
                onClicked: view.answered("denied", {})
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "mcpApproveButton"
                text: view.isConnecting ? "…" : "Allow"
                enabled: view.canApprove
                // Until it can be pressed, a pale gold with dark text: the
                // style's grey text on full gold is unreadable.
                accent: view.accent
                palette.disabled.brightText: "#4A3A10"
                onClicked: view.approve()
            }
        }
    }
}
