import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The agent asks to connect a service: why, and the credentials it needs.
// Connect hands them back with the approval; "Not now" denies.
Pane {
    id: view

    required property string requestID
    required property string serviceName
    required property string reason
    required property var credentialKeys
    property color accent: "#C89B3C"

    // "approved" with {key: value}, or "denied".
    signal answered(string answer, var credentials)

    implicitWidth: 420
    padding: 20

    // A new request starts with empty fields.
    onRequestIDChanged: {
        for (let i = 0; i < fields.count; ++i)
            fields.itemAt(i).value = ""
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        Label {
            text: "Connect " + view.serviceName + "?"
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
        Label {
            objectName: "mcpReason"
            Layout.fillWidth: true
            text: view.reason
            wrapMode: Text.Wrap
            opacity: 0.75
        }
        Repeater {
            id: fields
            model: view.credentialKeys
            delegate: ColumnLayout {
                required property string modelData
                property alias value: field.text
                Layout.fillWidth: true
                spacing: 2
                Label { text: modelData; font.pixelSize: 11; opacity: 0.65 }
                TextField {
                    id: field
                    objectName: "mcpCredential_" + modelData
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "mcpDenyButton"
                text: "Not now"
                onClicked: view.answered("denied", {})
            }
            Button {
                objectName: "mcpApproveButton"
                text: "Connect"
                highlighted: true
                palette.button: view.accent
                onClicked: {
                    const credentials = {}
                    for (let i = 0; i < fields.count; ++i) {
                        const entry = fields.itemAt(i)
                        if (entry.value !== "")
                            credentials[entry.modelData] = entry.value
                    }
                    view.answered("approved", credentials)
                }
            }
        }
    }
}
