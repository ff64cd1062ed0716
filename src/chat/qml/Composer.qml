import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The input row at the foot of the chat pane. Return sends, Shift+Return
// starts a new line, Escape stops the running turn (or denies the call
// that waits on a card), Tab and Shift+Tab move the focus on (a tab is not
// typed). Page Up, Page Down, Ctrl+Home and
// Ctrl+End scroll the messages; so do Home and End while the field is
// empty (with text they move the caret). The field keeps the keyboard focus
// when the window opens and after each send; its buttons are reached with
// Tab, never by a click, so clicking them leaves the typing where it was.
Rectangle {
    id: composer

    required property ChatViewModel chat
    property string assistantName: "Tovimble"
    readonly property color gold: "#C89B3C"
    readonly property string speech: chat.speechState
    // A turn or an "/auto" run is under way: the button stops it.
    // (While a finished reply only waits on a question, a typed message
    // can go: then the button sends.)
    readonly property bool stoppable: (chat.isProcessing || chat.isTaskRunnerActive) && !chat.canSend
    // A running turn's stop button wins the action slot over dictation.
    readonly property bool speechInSlot: !stoppable && (speech === "recording" || speech === "transcribing")

    implicitHeight: row.implicitHeight + 20 + (statusLines.implicitHeight > 0 ? statusLines.implicitHeight + 6 : 0)
    color: "#F3EFE8"

    // Set when Return or the button could not send; the hint says why.
    property bool sendRefused: false
    function trySend() {
        if (composer.chat.canSend) {
            composer.sendRefused = false
            composer.chat.send()
        } else {
            composer.sendRefused = composer.chat.inputText.trim() !== ""
        }
    }
    Connections {
        target: composer.chat
        function onInputTextChanged() { composer.sendRefused = false }
        function onCanSendChanged() { if (composer.chat.canSend) composer.sendRefused = false }
    }

    function focusField() { field.forceActiveFocus() }
    // The messages' scrolling asked for from the field: "oldest", "newest",
    // "pageUp" or "pageDown".
    signal scrollRequested(string where)
    signal agentPickerRequested()

    // The status lines take room of the composer's own, above the controls'
    // row: hung outside it, they covered whatever the pane put above.
    ColumnLayout {
        id: statusLines
        anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 16; rightMargin: 16; topMargin: 10 }
        spacing: 6

        // Why the message did not go: above the field, until the text changes.
        Label {
            objectName: "sendRefusedHint"
            visible: composer.sendRefused && composer.chat.sendBlockedReason !== ""
            Layout.fillWidth: true
            text: composer.chat.sendBlockedReason
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: "#8A5A00"
            padding: 6
            background: Rectangle { radius: 6; color: "#FFF4E0"; border.color: Qt.rgba(0.78, 0.61, 0.24, 0.5) }
        }

        // While the speech model loads, or after a speech error: a line (two
        // for a long error) above the field, with Cancel or Dismiss.
        RowLayout {
            objectName: "speechStatusRow"
            visible: composer.speech === "loading" || composer.speech === "error"
            Layout.fillWidth: true
            spacing: 6
            Label {
                text: SymbolGlyphs.glyph(composer.speech === "error" ? "exclamationmark.triangle.fill" : "arrow.down.circle")
                color: composer.speech === "error" ? "red" : "#6b6b6b"
                font.pixelSize: 12
            }
            Label {
                objectName: "speechStatusText"
                Layout.fillWidth: true
                text: composer.speech === "error" ? composer.chat.speechService.errorText
                      : composer.chat.speechService.loadProgress < 0 ? "Preparing speech model…"
                      : "Downloading speech model — " + Math.floor(composer.chat.speechService.loadProgress * 100) + "%"
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.pixelSize: 11
                color: composer.speech === "error" ? "red" : "#6b6b6b"
            }
            Button {
                objectName: composer.speech === "error" ? "speechDismissButton" : "speechCancelButton"
                flat: true
                font.pixelSize: 11
                text: composer.speech === "error" ? "Dismiss" : "Cancel"
                focusPolicy: Qt.TabFocus
                onClicked: composer.speech === "error" ? composer.chat.speechService.clearError()
                                                       : composer.chat.speechService.cancelLoad()
            }
        }
    }

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 10
        spacing: 10

        ToolButton {
            id: autonomousToggle
            objectName: "autonomousToggle"
            text: SymbolGlyphs.glyph(composer.chat.isAutonomousMode ? "bolt.fill" : "bolt")
            palette.buttonText: composer.chat.isAutonomousMode ? composer.gold : "#6b6b6b"
            focusPolicy: Qt.TabFocus
            ToolTip.visible: hovered
            ToolTip.text: composer.chat.isAutonomousMode ? "Autonomous mode ON — agent will chain tasks" : "Enable autonomous mode"
            onClicked: composer.chat.isAutonomousMode = !composer.chat.isAutonomousMode
            FocusRing { control: autonomousToggle }
        }
        // Shown while the chat has specialist agents to pick from.
        ToolButton {
            id: agentPickerButton
            objectName: "agentPickerButton"
            readonly property bool agentActive: composer.chat.activeAgent.name !== undefined
            visible: composer.chat.agentPicker !== null
            text: SymbolGlyphs.glyph(agentActive ? "person.2.fill" : "person.2")
            palette.buttonText: agentActive ? composer.gold : "#6b6b6b"
            focusPolicy: Qt.TabFocus
            ToolTip.visible: hovered
            ToolTip.text: "Select a specialist agent"
            onClicked: composer.agentPickerRequested()
            FocusRing { control: agentPickerButton }
        }
        ToolButton {
            id: micButton
            objectName: "micButton"
            text: SymbolGlyphs.glyph(composer.speech === "recording" ? "mic.fill"
                                     : composer.speech === "transcribing" ? "waveform"
                                     : composer.speech === "loading" ? "arrow.down.circle" : "mic")
            palette.buttonText: composer.speech === "recording" ? "red"
                                : composer.speech === "error" ? Qt.rgba(1, 0, 0, 0.6) : "#6b6b6b"
            focusPolicy: Qt.TabFocus
            enabled: !composer.chat.isProcessing && composer.speech !== "recording" && composer.speech !== "transcribing"
            ToolTip.visible: hovered
            ToolTip.text: composer.speech === "loading" ? "Loading speech model..."
                          : composer.speech === "recording" ? "Stop recording"
                          : composer.speech === "transcribing" ? "Transcribing..."
                          : composer.speech === "error" ? composer.chat.speechService.errorText : "Voice input"
            onClicked: composer.chat.toggleVoiceInputNow()
            FocusRing { control: micButton }
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.maximumHeight: 160
            Layout.preferredHeight: Math.min(field.implicitHeight, 160)
            TextArea {
                id: field
                objectName: "messageField"
                placeholderText: "Message " + composer.assistantName + "..."
                text: composer.chat.inputText
                wrapMode: TextEdit.Wrap
                font.pixelSize: 14
                leftPadding: 12
                rightPadding: 12
                topPadding: 10
                bottomPadding: 10
                focus: true
                background: Rectangle {
                    radius: 10
                    color: "white"
                    // The ring for focus that came by keyboard.
                    border.width: field.visualFocus ? 2 : 0
                    border.color: "#0A84FF"
                }
                onTextChanged: if (text !== composer.chat.inputText) composer.chat.inputText = text
                Component.onCompleted: forceActiveFocus()
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                        const forward = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)
                        const next = field.nextItemInFocusChain(forward)
                        if (next)
                            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                        event.accepted = true
                    } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                        if (event.modifiers & Qt.ShiftModifier) {
                            field.insert(field.cursorPosition, "\n")
                        } else {
                            composer.trySend()
                            field.forceActiveFocus()
                        }
                        event.accepted = true
                    } else {
                        const modifiers = event.modifiers & ~Qt.KeypadModifier
                        const plain = modifiers === Qt.NoModifier
                        const toAnEnd = (event.key === Qt.Key_Home || event.key === Qt.Key_End)
                            && (modifiers === Qt.ControlModifier || (plain && field.text === ""))
                        const byPage = plain && (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown)
                        if (toAnEnd || byPage) {
                            composer.scrollRequested(event.key === Qt.Key_Home ? "oldest"
                                                   : event.key === Qt.Key_End ? "newest"
                                                   : event.key === Qt.Key_PageUp ? "pageUp" : "pageDown")
                            event.accepted = true
                        }
                    }
                }
            }
        }
        RoundButton {
            id: sendButton
            visible: !composer.speechInSlot
            objectName: composer.stoppable ? "stopButton" : "sendButton"
            Layout.preferredWidth: 34
            Layout.preferredHeight: 34
            focusPolicy: Qt.TabFocus
            enabled: composer.stoppable || composer.chat.canSend || composer.chat.inputText.trim() !== ""
            opacity: composer.stoppable || composer.chat.canSend ? 1.0 : 0.4
            text: SymbolGlyphs.glyph(composer.stoppable ? "stop.fill" : "arrow.up")
            font.bold: true
            palette.button: composer.stoppable ? Qt.rgba(1, 0.5, 0, 0.12) : composer.gold
            palette.buttonText: composer.stoppable ? "orange" : "white"
            ToolTip.visible: hovered && composer.stoppable
            ToolTip.text: "Stop"
            onClicked: {
                if (composer.stoppable)
                    composer.chat.stopCurrentTurn()
                else
                    composer.trySend()
                field.forceActiveFocus()
            }
            FocusRing { control: sendButton; radius: height / 2 + 2 }
        }
        // While dictating, the slot stops the recording and transcribes
        // (the microphone is disabled then); while transcribing it only shows.
        RoundButton {
            id: stopTranscribeButton
            objectName: "stopTranscribeButton"
            visible: composer.speechInSlot && composer.speech === "recording"
            Layout.preferredWidth: 34
            Layout.preferredHeight: 34
            focusPolicy: Qt.TabFocus
            text: SymbolGlyphs.glyph("stop.fill")
            font.pixelSize: 12
            palette.button: "#FF3B30"
            palette.buttonText: "white"
            ToolTip.visible: hovered
            ToolTip.text: "Tap to stop & transcribe"
            SequentialAnimation on opacity {
                running: stopTranscribeButton.visible
                loops: Animation.Infinite
                alwaysRunToEnd: true
                NumberAnimation { to: 0.55; duration: 700; easing.type: Easing.InOutQuad }
                NumberAnimation { to: 1.0; duration: 700; easing.type: Easing.InOutQuad }
            }
            onClicked: {
                composer.chat.toggleVoiceInputNow()
                field.forceActiveFocus()
            }
            FocusRing { control: stopTranscribeButton; radius: height / 2 + 2 }
        }
        Item {
            id: transcribingOrb
            objectName: "transcribingOrb"
            visible: composer.speechInSlot && composer.speech === "transcribing"
            Layout.preferredWidth: 34
            Layout.preferredHeight: 34
            Rectangle {
                anchors.centerIn: parent
                width: 28
                height: 28
                radius: 14
                color: composer.gold
                Label {
                    anchors.centerIn: parent
                    text: SymbolGlyphs.glyph("waveform")
                    color: "white"
                    font.pixelSize: 12
                }
                // By id: "parent" here is the composer's own parent, which is
                // always shown, and the pulse then redrew the window for ever.
                SequentialAnimation on opacity {
                    running: transcribingOrb.visible
                    loops: Animation.Infinite
                    alwaysRunToEnd: true
                    NumberAnimation { to: 0.4; duration: 600; easing.type: Easing.InOutQuad }
                    NumberAnimation { to: 1.0; duration: 600; easing.type: Easing.InOutQuad }
                }
            }
            HoverHandler { id: transcribingHover }
            ToolTip.visible: transcribingHover.hovered
            ToolTip.text: "Transcribing…"
        }
    }
}
