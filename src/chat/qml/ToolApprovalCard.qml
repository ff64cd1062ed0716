import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A tool call that waits for the person: the tool, what it would do, its
// arguments, why it asks, and the three answers. It takes the keyboard
// when a call comes, unless the person is writing in a field: Return
// allows it once, Escape denies it (the front call, also with the
// keyboard elsewhere), Page
// Down and Down move through arguments taller than their area. Calls that
// wait behind it show one after another. A call its Python block's
// card asks, or of another conversation, is not shown here.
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
    // A held key repeats: only a press of its own answers.
    function key(event, decision) {
        if (!event.isAutoRepeat)
            details.answer(decision)
    }

    // Keys go where the person sees the caret: a field being written in
    // keeps them (Escape still denies, Tab reaches the card); anything else
    // gives them to the card.
    function takeKeyboard() {
        const holder = card.Window.activeFocusItem
        const writing = holder !== null && holder.cursorPosition !== undefined && !holder.readOnly
        if (card.visible && !writing)
            card.forceActiveFocus()
    }

    onRequestIDChanged: {
        if (requestID !== "")
            Qt.callLater(takeKeyboard)
        else
            finished()
    }
    Component.onCompleted: if (requestID !== "") Qt.callLater(takeKeyboard)

    // Escape belongs to the card while it has the focus, not to the stop
    // shortcut of the pane.
    Keys.onShortcutOverride: (event) => {
        if (event.key === Qt.Key_Escape)
            event.accepted = true
    }
    Keys.onEscapePressed: (event) => key(event, "deny")
    Keys.onReturnPressed: (event) => key(event, "allowOnce")
    Keys.onEnterPressed: (event) => key(event, "allowOnce")
    Keys.onDownPressed: details.scrollOn()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_PageDown) {
            details.scrollOn()
            event.accepted = true
        }
    }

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
                    visible: card.approvals.currentCount > 1
                    text: (card.approvals.currentCount - 1) + " more waiting"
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
            ToolApprovalDetails {
                id: details
                Layout.fillWidth: true
                request: card.request
                accent: card.accent
                front: card.requestID !== "" && card.approvals.frontRequestID === card.requestID
                hint: seenWhole ? "Return allows once · Escape denies" : "Page Down scrolls · Escape denies"
                onAnswered: (decision) => card.answer(decision)
            }
        }
    }
}
