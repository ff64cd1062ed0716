import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Tovimble

// The sheet of one recorded turn: a step through its messages with the
// transcript up to the chosen one, its context and tool calls beside it,
// the recorded prompt to edit and run again (live or against the recorded
// results), and the export of its bundle. It changes nothing itself:
// `rerun` and `close` go to whoever shows it.
Rectangle {
    id: view

    required property ReplayViewModel replay
    property color accent: "#C89B3C"
    readonly property color secondary: "#8E8E93"

    property string editedPrompt: ""
    property bool showEditPanel: false
    property bool rerunLive: false
    readonly property bool canRun: editedPrompt.trim() !== ""

    signal rerun(string prompt, bool live)
    signal close()

    // Ideal 1080 × 760, never under 920 × 600, within the window.
    readonly property Item overlay: Overlay.overlay
    implicitWidth: overlay ? Math.max(920, Math.min(1080, overlay.width - 40)) : 1080
    implicitHeight: overlay ? Math.max(600, Math.min(760, overlay.height - 40)) : 760
    color: palette.window

    // Opens on the last step with the recorded message in the editor.
    Component.onCompleted: editedPrompt = replay.userMessage

    function run() {
        if (!canRun)
            return
        view.rerun(editedPrompt, rerunLive)
        showEditPanel = false
    }

    component Divider: Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }
    component VDivider: Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }

    // A text that folds open, with its size in the title.
    component Disclosure: ColumnLayout {
        id: disclosure
        property string title
        property string body
        property bool expanded: false
        Layout.fillWidth: true
        spacing: 4
        Label {
            text: (disclosure.expanded ? "▾ " : "▸ ") + disclosure.title
            font.pixelSize: 11
            font.bold: true
            MouseArea { anchors.fill: parent; onClicked: disclosure.expanded = !disclosure.expanded }
        }
        TextEdit {
            visible: disclosure.expanded
            Layout.fillWidth: true
            text: disclosure.body
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            font.family: "monospace"
            font.pixelSize: 11
            color: palette.text
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 10
            Label { text: SymbolGlyphs.glyph("clock.arrow.circlepath"); color: view.accent; font.pixelSize: 16 }
            ColumnLayout {
                spacing: 1
                Label { objectName: "replayTitle"; text: view.replay.title; font.bold: true; font.pixelSize: 14 }
                Label { objectName: "replaySubtitle"; text: view.replay.subtitle; font.pixelSize: 11; color: view.secondary }
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "closeReplayButton"
                text: SymbolGlyphs.glyph("xmark.circle.fill")
                font.pixelSize: 18
                palette.buttonText: view.secondary
                ToolTip.visible: hovered
                ToolTip.text: "Close replay"
                onClicked: view.close()
            }
        }
        Divider {}

        // Step bar.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                Label { objectName: "replayStepCounter"; text: view.replay.stepCounter; font.family: "monospace"; font.pixelSize: 11 }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "replayStepLabel"
                    Layout.maximumWidth: view.width * 0.7
                    text: view.replay.stepLabel
                    font.pixelSize: 11
                    color: view.secondary
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                }
            }
            Slider {
                objectName: "replayStepSlider"
                Layout.fillWidth: true
                from: 0
                to: Math.max(view.replay.stepCount - 1, 0)
                stepSize: 1
                snapMode: Slider.SnapAlways
                value: view.replay.currentStep
                onMoved: view.replay.currentStep = Math.round(value)
            }
        }
        Divider {}

        // Transcript and context.
        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            ListView {
                id: transcript
                objectName: "replayTranscript"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: 4
                topMargin: 8
                bottomMargin: 8
                model: view.replay.messages
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { }
                // The newest message of the step in view.
                onCountChanged: Qt.callLater(() => transcript.positionViewAtEnd())
                Component.onCompleted: Qt.callLater(() => transcript.positionViewAtEnd())
                delegate: ChatMessageRow {
                    width: transcript.width
                }
            }
            VDivider {}
            ScrollView {
                objectName: "replayContextPane"
                Layout.preferredWidth: 280
                Layout.fillHeight: true
                contentWidth: availableWidth
                ColumnLayout {
                    width: parent.width
                    spacing: 12
                    Item { implicitHeight: 0 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        spacing: 6
                        Repeater {
                            model: view.replay.contextRows
                            RowLayout {
                                required property var modelData
                                Layout.fillWidth: true
                                Label {
                                    text: modelData.label
                                    Layout.preferredWidth: 60
                                    Layout.alignment: Qt.AlignTop
                                    font.pixelSize: 11
                                    font.bold: true
                                    color: view.secondary
                                }
                                TextEdit {
                                    objectName: "contextValue_" + modelData.label
                                    Layout.fillWidth: true
                                    text: modelData.value
                                    readOnly: true
                                    selectByMouse: true
                                    wrapMode: TextEdit.Wrap
                                    font.pixelSize: 11
                                    color: palette.text
                                }
                            }
                        }
                    }
                    Divider { Layout.leftMargin: 12; Layout.rightMargin: 12 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        spacing: 6
                        Label { text: "Tool calls"; font.pixelSize: 11; font.bold: true; color: view.secondary }
                        Label {
                            visible: view.replay.toolCalls.length === 0
                            text: "(none)"
                            font.pixelSize: 11
                            color: view.secondary
                        }
                        Repeater {
                            objectName: "replayToolCalls"
                            model: view.replay.toolCalls
                            ColumnLayout {
                                required property var modelData
                                Layout.fillWidth: true
                                spacing: 2
                                Label { text: modelData.title; font.family: "monospace"; font.pixelSize: 11; elide: Text.ElideRight; Layout.fillWidth: true }
                                Label { text: modelData.detail; font.pixelSize: 10; color: modelData.isError ? "#FF3B30" : view.secondary }
                            }
                        }
                    }
                    Divider { Layout.leftMargin: 12; Layout.rightMargin: 12 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        spacing: 8
                        Disclosure {
                            visible: view.replay.soulContent !== ""
                            title: "soul.md (" + view.replay.soulContent.length + " chars)"
                            body: view.replay.soulContent
                        }
                        Disclosure {
                            visible: view.replay.memoriesContent !== ""
                            title: "memories.md (" + view.replay.memoriesContent.length + " chars)"
                            body: view.replay.memoriesContent
                        }
                        Label {
                            visible: view.replay.note !== ""
                            Layout.fillWidth: true
                            text: view.replay.note
                            wrapMode: Text.Wrap
                            font.pixelSize: 10
                            color: view.secondary
                        }
                    }
                    Item { implicitHeight: 0 }
                }
            }
        }
        Divider {}

        // Edit panel.
        Rectangle {
            objectName: "replayEditPanel"
            visible: view.showEditPanel
            Layout.fillWidth: true
            implicitHeight: editPanel.implicitHeight + 16
            color: Qt.rgba(0.56, 0.56, 0.58, 0.05)
            ColumnLayout {
                id: editPanel
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 8
                anchors.bottomMargin: 8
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
                    PrimaryButton {
                        objectName: "runReplayButton"
                        text: "Run"
                        enabled: view.canRun
                        onClicked: view.run()
                    }
                }
            }
        }
        Divider { visible: view.showEditPanel }

        // Action bar.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 10
            Button {
                objectName: "editReplayPromptButton"
                text: SymbolGlyphs.glyph("pencil.and.outline") + "  Replay with modified prompt"
                onClicked: view.showEditPanel = !view.showEditPanel
            }
            Button {
                objectName: "exportReplayButton"
                text: SymbolGlyphs.glyph("square.and.arrow.up") + "  Export bundle"
                enabled: !view.replay.exporting
                onClicked: view.replay.prepareExport()
            }
            Item { Layout.fillWidth: true }
            Label {
                text: "Read-only — changes here do not touch the live conversation"
                font.pixelSize: 11
                color: view.secondary
            }
        }
    }

    // The bundle is in hand: where to put it.
    Connections {
        target: view.replay
        function onExportReady() { saveDialog.openWith(view.replay.proposedFileName) }
    }
    SaveFileDialog {
        id: saveDialog
        objectName: "replayExportDialog"
        title: "Export replay bundle"
        nameFilters: ["JSON files (*.json)"]
        onSaveChosen: (file, replace) => view.replay.writeExport(file, replace)
    }

    Dialog {
        objectName: "replayExportFailed"
        title: "Export failed"
        anchors.centerIn: parent
        modal: true
        visible: view.replay.exportError !== ""
        standardButtons: Dialog.Ok
        closePolicy: Popup.CloseOnEscape
        onClosed: view.replay.clearExportMessages()
        Label { text: view.replay.exportError; wrapMode: Text.Wrap; width: Math.min(implicitWidth, 420) }
    }
    Dialog {
        objectName: "replayBundleSaved"
        title: "Bundle saved"
        anchors.centerIn: parent
        modal: true
        visible: view.replay.exportSavedPath !== ""
        standardButtons: Dialog.Ok
        closePolicy: Popup.CloseOnEscape
        onClosed: view.replay.clearExportMessages()
        Label { text: view.replay.exportSavedPath; wrapMode: Text.Wrap; width: Math.min(implicitWidth, 420) }
    }
}
