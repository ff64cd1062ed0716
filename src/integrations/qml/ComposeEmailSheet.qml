import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The compose sheet of the e-mail app: To, CC, subject and text, sent
// through the agent's own email_send tool. Closes itself shortly after a
// successful send; a failure stays with its text.
Popup {
    id: sheet

    required property EmailToolProvider emailProvider
    readonly property color accentBlue: "#3B82F6"
    readonly property color secondary: "#8E8E93"

    width: 480
    height: 420
    modal: true
    padding: 0
    closePolicy: Popup.CloseOnEscape

    onOpened: {
        compose.toAddress = ""
        compose.ccAddress = ""
        compose.subject = ""
        compose.emailBody = ""
        toField.forceActiveFocus()
    }

    ComposeEmailViewModel {
        id: compose
        objectName: "composeEmailViewModel"
        provider: sheet.emailProvider
        onCloseRequested: sheet.close()
    }

    background: Rectangle { color: sheet.palette.window; radius: 10; border.color: sheet.palette.mid }

    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Label { text: "New Email"; font.pixelSize: 15; font.weight: Font.DemiBold }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "composeCancel"
                flat: true
                text: "Cancel"
                palette.buttonText: sheet.secondary
                onClicked: sheet.close()
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: sheet.palette.mid }
        GridLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 10
            columns: 2
            rowSpacing: 8
            columnSpacing: 8
            Label { text: "To:"; font.pixelSize: 12; color: sheet.secondary; Layout.preferredWidth: 30; horizontalAlignment: Text.AlignRight }
            TextField {
                id: toField
                objectName: "composeTo"
                Layout.fillWidth: true
                placeholderText: "name@example.com"
                text: compose.toAddress
                onTextEdited: compose.toAddress = text
            }
            Label { text: "CC:"; font.pixelSize: 12; color: sheet.secondary; Layout.preferredWidth: 30; horizontalAlignment: Text.AlignRight }
            TextField {
                objectName: "composeCc"
                Layout.fillWidth: true
                placeholderText: "Optional"
                text: compose.ccAddress
                onTextEdited: compose.ccAddress = text
            }
            Label { text: "Subj:"; font.pixelSize: 12; color: sheet.secondary; Layout.preferredWidth: 30; horizontalAlignment: Text.AlignRight }
            TextField {
                objectName: "composeSubject"
                Layout.fillWidth: true
                placeholderText: "Subject"
                text: compose.subject
                onTextEdited: compose.subject = text
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.topMargin: 10; implicitHeight: 1; color: sheet.palette.mid }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            TextArea {
                objectName: "composeBody"
                font.pixelSize: 13
                wrapMode: Text.Wrap
                padding: 8
                background: null
                text: compose.emailBody
                onTextChanged: if (text !== compose.emailBody) compose.emailBody = text
            }
        }
        RowLayout {
            objectName: "composeOutcome"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 4
            visible: compose.sendResult !== ""
            spacing: 4
            Label {
                text: compose.sendFailed ? "\u2715" : "\u2713"
                font.pixelSize: 11
                color: compose.sendFailed ? "#FF3B30" : "#34C759"
            }
            Label {
                objectName: "composeOutcomeText"
                Layout.fillWidth: true
                text: compose.sendResult
                font.pixelSize: 11
                wrapMode: Text.Wrap
                color: compose.sendFailed ? "#FF3B30" : "#34C759"
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: sheet.palette.mid }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Label {
                text: "From: " + compose.fromAddress
                font.pixelSize: 11
                color: sheet.secondary
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "composeSend"
                enabled: !compose.isSending && compose.canSend
                text: compose.isSending ? "Sending\u2026" : "\u27A4  Send"
                onClicked: compose.send()
            }
        }
    }
}
