import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A tool call that waits for the person: the tool, what it would do, its
// arguments, why it asks, and the three answers. It takes the keyboard
// focus when a call comes: Return allows it once, Escape denies it. Calls
// that wait behind it show one after another.
FocusScope {
    id: card

    required property ToolApprovalListModel approvals
    readonly property var request: approvals.current
    readonly property string requestID: request.requestID !== undefined ? request.requestID : ""
    readonly property bool restricted: request.level === "restricted"
    readonly property color accent: restricted ? "#FF3B30" : "#C89B3C"

    // The call was answered and nothing else waits: the keyboard may go back.
    signal finished()

    visible: requestID !== ""
    implicitHeight: visible ? frame.implicitHeight : 0
    activeFocusOnTab: true

    function answer(decision) {
        if (requestID !== "")
            approvals.answer(requestID, decision)
    }

    onRequestIDChanged: {
        if (requestID !== "")
            Qt.callLater(() => { if (card.visible) card.forceActiveFocus() })
        else
            finished()
    }
    Component.onCompleted: if (requestID !== "") Qt.callLater(() => card.forceActiveFocus())

    // Escape belongs to the card while it has the focus, not to the stop
    // shortcut of the pane.
    Keys.onShortcutOverride: (event) => {
        if (event.key === Qt.Key_Escape)
            event.accepted = true
    }
    Keys.onEscapePressed: answer("deny")
    Keys.onReturnPressed: answer("allowOnce")
    Keys.onEnterPressed: answer("allowOnce")

    Rectangle {
        id: frame
        anchors.fill: parent
        implicitHeight: column.implicitHeight + 24
        radius: 10
        color: palette.base
        border.width: card.activeFocus ? 2 : 1
        border.color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, card.activeFocus ? 0.9 : 0.5)

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 12
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Label {
                    text: SymbolGlyphs.glyph(card.restricted ? "exclamationmark.triangle.fill" : "lock.shield.fill")
                    color: card.accent
                    font.pixelSize: 13
                }
                Label {
                    objectName: "approvalTitle"
                    text: "Allow " + (card.request.toolName !== undefined ? card.request.toolName : "") + "?"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "approvalQueueLabel"
                    visible: card.approvals.count > 1
                    text: (card.approvals.count - 1) + " more waiting"
                    font.pixelSize: 11
                    color: palette.placeholderText
                }
            }
            Label {
                objectName: "approvalLabel"
                Layout.fillWidth: true
                visible: text !== "" && text !== card.request.toolName
                text: card.request.label !== undefined ? card.request.label : ""
                font.pixelSize: 12
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            // The arguments, one per line: long texts (a script) scroll.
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
                        model: card.request.readableArguments !== undefined ? card.request.readableArguments : []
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
                text: card.request.reason !== undefined && card.request.reason !== ""
                      ? "Asks first: " + card.request.reason : ""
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
                    text: "Return allows once · Escape denies"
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
                    onClicked: card.answer("deny")
                }
                Button {
                    objectName: "approvalAlwaysButton"
                    // A restricted tool asks at every call.
                    visible: !card.restricted
                    text: "Always allow for this tool"
                    font.pixelSize: 11
                    ToolTip.visible: hovered
                    ToolTip.delay: 500
                    ToolTip.text: "Later calls of this tool in this conversation run without asking"
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: card.answer("allowForConversation")
                }
                Button {
                    objectName: "approvalAllowButton"
                    text: "Allow once"
                    font.pixelSize: 11
                    highlighted: true
                    palette.button: card.accent
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: card.answer("allowOnce")
                }
            }
        }
    }
}
