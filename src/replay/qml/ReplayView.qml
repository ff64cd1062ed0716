import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The replay sheet of a recorded turn: its user message, which can be
// edited and run again in a new conversation, against the recorded tool
// results or with live tools. It changes nothing itself: `rerun` and
// `close` go to whoever shows it.
Rectangle {
    id: view

    // The recorded user message.
    required property string prompt
    property color accent: "#C89B3C"
    readonly property color secondary: "#8E8E93"

    property string editedPrompt: ""
    property bool showEditPanel: false
    property bool rerunLive: false
    readonly property bool canRun: editedPrompt.trim() !== ""

    signal rerun(string prompt, bool live)
    signal close()

    implicitWidth: 920
    implicitHeight: 600
    color: palette.window

    // Opens with the recorded message in the editor.
    Component.onCompleted: editedPrompt = prompt

    function run() {
        if (!canRun)
            return
        view.rerun(editedPrompt, rerunLive)
        showEditPanel = false
    }

    component Divider: Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 10
            Label { text: SymbolGlyphs.glyph("clock.arrow.circlepath"); color: view.accent; font.pixelSize: 16 }
            Label { text: "Replay turn"; font.bold: true; font.pixelSize: 14 }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "closeReplayButton"
                text: SymbolGlyphs.glyph("xmark.circle.fill")
                font.pixelSize: 16
                palette.buttonText: view.secondary
                ToolTip.visible: hovered
                ToolTip.text: "Close replay"
                onClicked: view.close()
            }
        }
        Divider {}

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            Label {
                objectName: "recordedPrompt"
                width: parent.width
                padding: 16
                text: view.prompt
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }
        Divider {}

        ColumnLayout {
            objectName: "replayEditPanel"
            visible: view.showEditPanel
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 6
            Label { text: "Modified prompt"; font.bold: true; font.pixelSize: 11; color: view.secondary }
            ScrollView {
                Layout.fillWidth: true
                Layout.minimumHeight: 60
                Layout.maximumHeight: 120
                Layout.preferredHeight: 90
                TextArea {
                    objectName: "replayPromptEditor"
                    text: view.editedPrompt
                    wrapMode: TextEdit.Wrap
                    onTextChanged: view.editedPrompt = text
                    background: Rectangle { radius: 4; color: "transparent"; border.width: 1; border.color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }
                    Keys.onPressed: event => {
                        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                && (event.modifiers & Qt.ControlModifier)) {
                            view.run()
                            event.accepted = true
                        }
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                CheckBox {
                    objectName: "rerunLiveToggle"
                    text: "Re-execute tools live (uncheck for mocked replay)"
                    font.pixelSize: 11
                    checked: view.rerunLive
                    onToggled: view.rerunLive = checked
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "cancelReplayEditButton"
                    text: "Cancel"
                    onClicked: view.showEditPanel = false
                }
                Button {
                    objectName: "runReplayButton"
                    text: "Run"
                    highlighted: true
                    enabled: view.canRun
                    onClicked: view.run()
                }
            }
        }
        Divider { visible: view.showEditPanel }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 10
            Button {
                objectName: "editReplayPromptButton"
                text: "Replay with modified prompt"
                onClicked: view.showEditPanel = !view.showEditPanel
            }
            Item { Layout.fillWidth: true }
            Label {
                text: "Read-only — changes here do not touch the live conversation"
                font.pixelSize: 11
                color: view.secondary
            }
        }
    }
}
