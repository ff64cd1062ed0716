import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// An offer to follow a learned workflow like the message just sent. "Use"
// waits while a turn runs: the chat takes one turn at a time.
Rectangle {
    id: banner

    required property ChatViewModel chat

    implicitHeight: row.implicitHeight + 20
    radius: 8
    color: Qt.rgba(palette.base.r, palette.base.g, palette.base.b, 0.85)
    border.width: 1
    border.color: Qt.rgba(palette.text.r, palette.text.g, palette.text.b, 0.12)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 12

        Label {
            text: SymbolGlyphs.glyph("arrow.triangle.2.circlepath")
            color: palette.highlight
            font.pixelSize: 14
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                objectName: "workflowSuggestionTitle"
                text: qsTr("Similar workflow detected")
                font.pixelSize: 11
                font.bold: true
            }
            Label {
                objectName: "workflowSuggestionName"
                Layout.fillWidth: true
                text: banner.chat.pendingWorkflowName
                font.pixelSize: 11
                color: palette.placeholderText
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        PrimaryButton {
            objectName: "workflowSuggestionUseButton"
            text: qsTr("Use")
            font.pixelSize: 11
            enabled: !banner.chat.isProcessing
            onClicked: banner.chat.acceptWorkflowSuggestion()
        }
        Button {
            objectName: "workflowSuggestionDismissButton"
            text: qsTr("Dismiss")
            font.pixelSize: 11
            onClicked: banner.chat.dismissWorkflowSuggestion()
        }
    }
}
