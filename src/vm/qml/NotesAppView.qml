import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A Notes window: the one open document of the notes app in a plain text
// editor, with the file's path, an unsaved marker and Save, which runs the
// same notes_save the agent runs. Every Notes window shows the same
// document; the view keeps nothing of its own. When the agent or a double
// click opens another document over unsaved changes, a bar asks whether to
// discard them.
Rectangle {
    id: root

    required property VMNotesApp notesApp
    readonly property color accent: "#EF9F27"
    readonly property color secondary: WorkspacePalette.secondaryText
    readonly property bool hasDocument: notesApp.openDocPath !== ""

    color: WorkspacePalette.windowBackground

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: root.hasDocument

        Rectangle {
            objectName: "notesHeader"
            Layout.fillWidth: true
            implicitHeight: headerRow.implicitHeight + 16
            color: WorkspacePalette.controlBackground
            RowLayout {
                id: headerRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 6
                Label {
                    text: SymbolGlyphs.glyph("doc.text.fill")
                    color: root.accent
                }
                Label {
                    objectName: "notesPath"
                    Layout.fillWidth: true
                    text: root.notesApp.openDocPath
                    font.pixelSize: 11
                    color: root.secondary
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                }
                Label {
                    objectName: "notesSaveError"
                    visible: root.notesApp.saveError !== ""
                    Layout.maximumWidth: 260
                    text: root.notesApp.saveError
                    font.pixelSize: 11
                    color: WorkspacePalette.red
                    elide: Text.ElideRight
                    ToolTip.visible: errorHover.hovered
                    ToolTip.text: root.notesApp.saveError
                    HoverHandler { id: errorHover }
                }
                Rectangle {
                    objectName: "notesDirtyMarker"
                    visible: root.notesApp.isDirty
                    width: 6
                    height: 6
                    radius: 3
                    color: root.accent
                }
                Button {
                    objectName: "notesSaveButton"
                    text: root.notesApp.isSaving ? "Saving…" : "Save"
                    font.pixelSize: 11
                    enabled: root.notesApp.isDirty && !root.notesApp.isSaving
                    onClicked: root.notesApp.save()
                }
            }
        }

        Rectangle {
            objectName: "notesPendingBar"
            Layout.fillWidth: true
            visible: root.notesApp.pendingDocPath !== ""
            implicitHeight: pendingRow.implicitHeight + 12
            color: Qt.rgba(0xEF / 255, 0x9F / 255, 0x27 / 255, 0.15)
            RowLayout {
                id: pendingRow
                anchors.fill: parent
                anchors.margins: 6
                spacing: 8
                Label {
                    Layout.fillWidth: true
                    text: "Open " + root.notesApp.pendingDocPath + "? Your unsaved changes would be lost."
                    color: WorkspacePalette.text
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                }
                Button {
                    objectName: "notesKeepEditing"
                    text: "Keep Editing"
                    font.pixelSize: 11
                    onClicked: root.notesApp.dropPendingDocument()
                }
                Button {
                    objectName: "notesDiscardAndOpen"
                    text: "Discard Changes"
                    font.pixelSize: 11
                    onClicked: root.notesApp.openPendingDocument()
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            TextArea {
                id: editor
                objectName: "notesEditor"
                text: root.notesApp.openDocContent
                wrapMode: TextEdit.Wrap
                font.pixelSize: 13
                color: WorkspacePalette.text
                selectByMouse: true
                background: null
                // Only the person's typing goes back: a text set from the
                // app (an agent's edit, another window) is not an edit.
                onTextChanged: {
                    if (activeFocus && text !== root.notesApp.openDocContent)
                        root.notesApp.openDocContent = text
                }
                Keys.onPressed: (event) => {
                    if ((event.modifiers & Qt.ControlModifier) && event.key === Qt.Key_S) {
                        if (root.notesApp.isDirty)
                            root.notesApp.save()
                        event.accepted = true
                    }
                }
            }
        }
    }

    Column {
        objectName: "notesEmptyState"
        visible: !root.hasDocument
        anchors.centerIn: parent
        spacing: 12
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: SymbolGlyphs.glyph("doc.text")
            font.pixelSize: 36
            color: root.secondary
            opacity: 0.3
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "No document open"
            color: root.secondary
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "The AI assistant can create and open documents here"
            font.pixelSize: 11
            color: root.secondary
            opacity: 0.6
        }
    }
}
