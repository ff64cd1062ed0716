import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// What every approval card shows of a waiting call below its title: the
// arguments, one per line, why it asks, and the three answers, each handed
// on as "deny", "allowForConversation" or "allowOnce". Nothing asked may
// hide: an argument shows with its marks (ToolCallCardRules::shownArgument)
// and its size, and where the arguments are taller than their area the
// allowing answers wait until the person has scrolled to the end. A new
// request takes no answer for a moment, so a click or key begun on the card
// before it cannot answer it. Escape denies the front request, wherever the
// keyboard is. Its parts sit in plain columns with widths of their own,
// not layouts: a wrapped value's height then follows its width at once,
// where a layout made with the card (a block's) could keep the one-line
// height or the empty area it read first, and cut a long line at the edge.
Item {
    id: details

    required property var request
    property color accent: "#C89B3C"
    // Left of the answers: how the keyboard answers, where it does.
    property string hint: ""
    // The request Escape denies (ToolApprovalListModel::frontRequestID).
    property bool front: false
    readonly property bool restricted: request.level === "restricted"
    readonly property string requestID: request.requestID !== undefined ? request.requestID : ""
    property bool armed: false
    property bool scrolledToEnd: false
    readonly property bool fits: argumentsView.contentHeight <= argumentsView.height + 1
    readonly property bool seenWhole: fits || scrolledToEnd
    readonly property bool allowable: armed && seenWhole

    signal answered(string decision)

    implicitHeight: body.height

    // The one way an answer goes out: true when it was taken.
    function answer(decision) {
        if (!armed || (decision !== "deny" && !seenWhole))
            return false
        answered(decision)
        return true
    }
    // Moves the arguments on by most of their area (Page Down).
    function scrollOn() {
        argumentsView.contentY = Math.max(0, Math.min(argumentsView.contentY + argumentsView.height * 0.9,
                                                      argumentsView.contentHeight - argumentsView.height))
    }
    function noteScrolled() {
        if (argumentsView.contentY > 0
                && argumentsView.contentY + argumentsView.height >= argumentsView.contentHeight - 1)
            scrolledToEnd = true
    }
    function restart() {
        armed = false
        scrolledToEnd = false
        argumentsView.contentY = 0
        arming.interval = ToolCallCards.approvalArmingDelay()
        arming.restart()
    }
    onRequestIDChanged: restart()
    Component.onCompleted: restart()

    Timer {
        id: arming
        onTriggered: details.armed = true
    }
    // The stop shortcut of the pane stands back while a card waits; a card
    // with the keyboard takes Escape itself first.
    Shortcut {
        sequence: "Escape"
        enabled: details.front && details.visible
        autoRepeat: false
        onActivated: details.answer("deny")
    }

    Column {
        id: body
        width: details.width
        spacing: 8

        Flickable {
            id: argumentsView
            objectName: "approvalArgumentsArea"
            width: parent.width
            height: Math.min(contentHeight, 200)
            visible: argumentsRepeater.count > 0
            clip: true
            contentWidth: width - (argumentsScrollBar.visible ? argumentsScrollBar.width : 0)
            contentHeight: argumentsColumn.height
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            onContentYChanged: details.noteScrolled()
            onContentHeightChanged: details.noteScrolled()
            ScrollBar.vertical: ScrollBar {
                id: argumentsScrollBar
                objectName: "approvalArgumentsScrollBar"
                visible: !details.fits
                policy: ScrollBar.AlwaysOn
            }
            Column {
                id: argumentsColumn
                width: argumentsView.contentWidth
                spacing: 4
                Repeater {
                    id: argumentsRepeater
                    objectName: "approvalArguments"
                    model: details.request.readableArguments !== undefined ? details.request.readableArguments : []
                    delegate: Column {
                        required property var modelData
                        width: argumentsColumn.width
                        spacing: 1
                        // The name and the size above the value, so they show
                        // before any scrolling and no long line squeezes them.
                        Label {
                            width: parent.width
                            text: modelData.shownName
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                            font.pixelSize: 11
                            color: palette.placeholderText
                        }
                        Label {
                            objectName: "approvalArgumentSummary_" + modelData.name
                            width: parent.width
                            visible: text !== ""
                            text: modelData.summary
                            font.pixelSize: 10
                            color: palette.placeholderText
                            wrapMode: Text.Wrap
                        }
                        TextEdit {
                            objectName: "approvalArgument_" + modelData.name
                            x: 8
                            width: parent.width - 8
                            text: modelData.shown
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
            objectName: "approvalMoreBelow"
            width: parent.width
            visible: argumentsView.visible && !details.seenWhole
            text: "More below: scroll to the end of the arguments to allow"
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: details.accent
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "approvalReason"
            width: parent.width
            visible: text !== ""
            text: details.request.reason !== undefined && details.request.reason !== ""
                  ? "Asks first: " + details.request.reason : ""
            font.pixelSize: 11
            font.italic: true
            color: palette.placeholderText
            wrapMode: Text.Wrap
        }
        RowLayout {
            width: parent.width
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
                enabled: details.armed
                Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) details.answer("deny") }
                Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) details.answer("deny") }
                onClicked: details.answer("deny")
            }
            Button {
                objectName: "approvalAlwaysButton"
                // A restricted tool asks at every call.
                visible: !details.restricted
                enabled: details.allowable
                // Its words name what it covers: the tool, one recipient, or
                // what the block's call reaches; a long one ends in "…".
                readonly property var words: details.request.standingAnswer !== undefined
                                             ? details.request.standingAnswer
                                             : { label: "Always allow for this tool", tip: "" }
                text: words.label
                Layout.maximumWidth: Math.max(160, details.width * 0.45)
                font.pixelSize: 11
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: words.tip
                Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) details.answer("allowForConversation") }
                Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) details.answer("allowForConversation") }
                onClicked: details.answer("allowForConversation")
            }
            PrimaryButton {
                objectName: "approvalAllowButton"
                text: "Allow once"
                font.pixelSize: 11
                enabled: details.allowable
                accent: details.accent
                Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) details.answer("allowOnce") }
                Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) details.answer("allowOnce") }
                onClicked: details.answer("allowOnce")
            }
        }
    }
}
