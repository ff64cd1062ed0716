import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// What every approval card shows of a waiting call below its title: the
// arguments, one per line (long texts scroll), why it asks, and the three
// answers, each handed on as "deny", "allowForConversation" or "allowOnce".
ColumnLayout {
    id: details

    required property var request
    property color accent: "#C89B3C"
    // Left of the answers: how the keyboard answers, where it does.
    property string hint: ""
    readonly property bool restricted: request.level === "restricted"

    signal answered(string decision)

    spacing: 8

    ScrollView {
        id: argumentsView
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(argumentsColumn.implicitHeight, 180)
        visible: argumentsRepeater.count > 0
        clip: true
        contentWidth: availableWidth
        ColumnLayout {
            id: argumentsColumn
            width: argumentsView.availableWidth
            spacing: 4
            Repeater {
                id: argumentsRepeater
                objectName: "approvalArguments"
                model: details.request.readableArguments !== undefined ? details.request.readableArguments : []
                delegate: RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        Layout.alignment: Qt.AlignTop
                        text: modelData.name
                        font.pixelSize: 11
                        color: palette.placeholderText
                    }
                    TextEdit {
                        objectName: "approvalArgument_" + modelData.name
                        Layout.fillWidth: true
                        text: modelData.value
                        readOnly: true
                        selectByMouse: true
                        activeFocusOnPress: false
                        wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                        textFormat: TextEdit.PlainText
                        font.family: "monospace"
                        font.pixelSize: 11
                        color: palette.text
                    }
                }
            }
        }
    }
    Label {
        objectName: "approvalReason"
        Layout.fillWidth: true
        visible: text !== ""
        text: details.request.reason !== undefined && details.request.reason !== ""
              ? "Asks first: " + details.request.reason : ""
        font.pixelSize: 11
        font.italic: true
        color: palette.placeholderText
        wrapMode: Text.Wrap
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Label {
            Layout.fillWidth: true
            text: details.hint
            font.pixelSize: 10
            color: palette.placeholderText
            elide: Text.ElideRight
        }
        Button {
            objectName: "approvalDenyButton"
            text: "Deny"
            font.pixelSize: 11
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: details.answered("deny")
        }
        Button {
            objectName: "approvalAlwaysButton"
            // A restricted tool asks at every call.
            visible: !details.restricted
            text: "Always allow for this tool"
            font.pixelSize: 11
            ToolTip.visible: hovered
            ToolTip.delay: 500
            ToolTip.text: "Later calls of this tool in this conversation run without asking"
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: details.answered("allowForConversation")
        }
        Button {
            objectName: "approvalAllowButton"
            text: "Allow once"
            font.pixelSize: 11
            highlighted: true
            palette.button: details.accent
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: details.answered("allowOnce")
        }
    }
}
