import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The code editor window: the workspace tree, the tabs with the active
// file's text and its line numbers (which scroll with the text), a status
// bar, and the conversation column when the chat is given. It is a face on
// the IDE app: the agent's edits show here as they happen, and what the
// person types is what the agent finds. Ctrl+S saves; closing a tab with
// unsaved changes asks first.
FocusScope {
    id: root

    required property VMIDEApp codeApp
    property VMState vmState: null
    // The chat view model for the conversation column; none leaves it out.
    property var chat: null
    // The tab waiting for an answer in the close dialog.
    property string closingPath: ""

    readonly property IDEEditorState editor: codeApp.editor
    // One text line's height: the editor lays every line out at the same
    // height, since it does not wrap.
    readonly property real lineHeight: textArea.lineCount > 0 ? textArea.contentHeight / textArea.lineCount
                                                              : fontMetrics.height
    readonly property bool hasActiveTab: editor.activeTabIndex >= 0 && editor.activeTabIndex < editor.tabList.length
    readonly property color appColor: "#7F77DD"
    readonly property color secondary: WorkspacePalette.secondaryText
    readonly property color windowBackground: WorkspacePalette.windowBackground
    readonly property color controlBackground: WorkspacePalette.controlBackground
    readonly property color textBackground: WorkspacePalette.textBackground
    readonly property color accent: WorkspacePalette.accent

    implicitWidth: 720
    implicitHeight: 500

    // A dirty tab asks before it closes.
    function requestClose(path) {
        if (root.codeApp.tabIsDirty(path)) {
            root.closingPath = path
            closeDialog.open()
        } else {
            root.codeApp.closeTab(path, false)
        }
    }

    function fileName(path) {
        const parts = path.split("/")
        return parts[parts.length - 1]
    }

    Shortcut {
        sequence: StandardKey.Save
        enabled: root.activeFocus
        onActivated: root.codeApp.saveActiveTab()
    }

    Rectangle {
        anchors.fill: parent
        color: root.windowBackground
    }

    SplitView {
        anchors.fill: parent
        orientation: Qt.Horizontal

        // Explorer.
        Rectangle {
            objectName: "codeExplorer"
            SplitView.minimumWidth: 160
            SplitView.preferredWidth: 200
            SplitView.maximumWidth: 280
            color: root.controlBackground

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    Layout.topMargin: 6
                    Layout.bottomMargin: 6
                    Label {
                        text: "EXPLORER"
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: root.secondary
                    }
                    Item { Layout.fillWidth: true }
                    ToolButton {
                        objectName: "codeRefreshButton"
                        text: SymbolGlyphs.glyph("arrow.clockwise")
                        font.pixelSize: 10
                        flat: true
                        implicitWidth: 20
                        implicitHeight: 20
                        ToolTip.visible: hovered
                        ToolTip.text: "Refresh file tree"
                        onClicked: root.codeApp.refreshExplorer()
                    }
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(1, 1, 1, 0.08) }

                ScrollView {
                    id: explorerScroll
                    // Open folders by path: kept across refreshes of the tree.
                    property var expandedPaths: ({})
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    visible: root.codeApp.explorerNodes.length > 0

                    Column {
                        objectName: "codeExplorerTree"
                        width: explorerScroll.availableWidth
                        topPadding: 4
                        bottomPadding: 4
                        Repeater {
                            model: root.codeApp.explorerNodes
                            delegate: FileNodeView {
                                required property var modelData
                                node: modelData
                                depth: 0
                                selected: (path) => root.codeApp.openFromExplorer(path)
                                loadChildren: (path) => { if (root.vmState) root.vmState.scheduleFolderLoad(path) }
                                expandedPaths: explorerScroll.expandedPaths
                                folderColor: "#7F77DD"
                                indentStep: 14
                                leadingInset: 6
                                nameSize: 11
                            }
                        }
                    }
                }

                ColumnLayout {
                    objectName: "codeExplorerEmpty"
                    visible: root.codeApp.explorerNodes.length === 0
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    spacing: 6
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "No files"
                        font.pixelSize: 11
                        color: root.secondary
                    }
                    Button {
                        objectName: "codeExplorerRefresh"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Refresh"
                        font.pixelSize: 10
                        onClicked: root.codeApp.refreshExplorer()
                    }
                }
                Item { Layout.fillHeight: true; visible: root.codeApp.explorerNodes.length === 0 }
            }
        }

        // Editor.
        ColumnLayout {
            SplitView.minimumWidth: 320
            SplitView.fillWidth: true
            spacing: 0

            // Tabs: a click activates, a drag onto another tab moves it there.
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 30
                color: root.controlBackground

                Flickable {
                    anchors.fill: parent
                    contentWidth: tabRow.width
                    flickableDirection: Flickable.HorizontalFlick
                    clip: true

                    Row {
                        id: tabRow
                        height: parent.height
                        Repeater {
                            model: root.editor.tabList
                            delegate: Rectangle {
                                id: tabItem
                                required property var modelData
                                required property int index
                                readonly property bool isActive: index === root.editor.activeTabIndex
                                objectName: "codeTab"
                                width: tabContent.implicitWidth + 24
                                height: 30
                                color: isActive ? root.windowBackground : Qt.rgba(0.17, 0.17, 0.18, 0.6)

                                Drag.active: tabDrag.active
                                Drag.keys: ["ide-tab"]
                                Drag.mimeData: { "text/plain": modelData.id }
                                Drag.hotSpot.x: width / 2
                                Drag.hotSpot.y: height / 2

                                RowLayout {
                                    id: tabContent
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Rectangle {
                                        objectName: "codeTabDirtyDot"
                                        visible: tabItem.modelData.isDirty
                                        width: 6
                                        height: 6
                                        radius: 3
                                        color: root.appColor
                                    }
                                    Label {
                                        objectName: "codeTabName"
                                        text: tabItem.modelData.fileName
                                        font.pixelSize: 11
                                        color: tabItem.isActive ? WorkspacePalette.text : root.secondary
                                    }
                                    ToolButton {
                                        objectName: "codeTabClose"
                                        text: SymbolGlyphs.glyph("xmark")
                                        font.pixelSize: 8
                                        font.bold: true
                                        flat: true
                                        implicitWidth: 16
                                        implicitHeight: 16
                                        opacity: tabItem.isActive ? 0.8 : 0.4
                                        onClicked: root.requestClose(tabItem.modelData.path)
                                    }
                                }
                                Rectangle {
                                    visible: !tabItem.isActive
                                    anchors.right: parent.right
                                    width: 1
                                    height: parent.height
                                    color: Qt.rgba(0.56, 0.56, 0.58, 0.15)
                                }
                                TapHandler {
                                    onTapped: root.editor.activeTabIndex = tabItem.index
                                }
                                DragHandler {
                                    id: tabDrag
                                    yAxis.enabled: false
                                    // The tabs line up again after a drag.
                                    onActiveChanged: if (!active) tabRow.forceLayout()
                                }
                                DropArea {
                                    anchors.fill: parent
                                    keys: ["ide-tab"]
                                    onEntered: (drag) => {
                                        const from = root.editor.indexOfTab(drag.source.modelData.id)
                                        if (from >= 0 && from !== tabItem.index)
                                            root.editor.moveTab(from, tabItem.index)
                                    }
                                }
                            }
                        }
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(1, 1, 1, 0.08) }

            // Unsaved text over a file changed from outside (a revert):
            // saving would undo that change, so the window says so.
            Rectangle {
                objectName: "codeChangedOnDiskBar"
                Layout.fillWidth: true
                implicitHeight: changedRow.implicitHeight + 10
                visible: root.hasActiveTab && root.editor.activeChangedOnDisk
                color: Qt.rgba(WorkspacePalette.orange.r, WorkspacePalette.orange.g, WorkspacePalette.orange.b, 0.18)
                RowLayout {
                    id: changedRow
                    anchors.fill: parent
                    anchors.margins: 5
                    spacing: 8
                    Label {
                        objectName: "codeChangedOnDiskText"
                        Layout.fillWidth: true
                        text: root.fileName(root.editor.activePath)
                              + " changed on disk. Saving your unsaved text would replace that change."
                        color: WorkspacePalette.text
                        font.pixelSize: 11
                        wrapMode: Text.Wrap
                    }
                    Button {
                        objectName: "codeReloadFromDisk"
                        text: "Reload from Disk"
                        font.pixelSize: 11
                        onClicked: root.codeApp.reloadActiveTabFromDisk()
                    }
                }
            }

            // The active file: line numbers beside the text, both moved by
            // the one scroll position.
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                RowLayout {
                    anchors.fill: parent
                    spacing: 0
                    visible: root.hasActiveTab

                    Rectangle {
                        objectName: "codeGutter"
                        Layout.preferredWidth: 44
                        Layout.fillHeight: true
                        color: Qt.rgba(0.17, 0.17, 0.18, 0.5)
                        clip: true

                        Column {
                            objectName: "codeGutterNumbers"
                            y: textArea.topPadding - textFlick.contentY
                            width: parent.width - 6
                            Repeater {
                                model: root.hasActiveTab ? root.editor.activeLineCount : 0
                                delegate: Text {
                                    required property int index
                                    width: parent.width
                                    height: root.lineHeight
                                    horizontalAlignment: Text.AlignRight
                                    verticalAlignment: Text.AlignVCenter
                                    text: index + 1
                                    font: textArea.font
                                    color: Qt.rgba(0.56, 0.56, 0.58, 0.5)
                                }
                            }
                        }
                    }
                    Rectangle { Layout.fillHeight: true; width: 1; color: Qt.rgba(1, 1, 1, 0.08) }

                    Flickable {
                        id: textFlick
                        objectName: "codeTextFlick"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar {}
                        ScrollBar.horizontal: ScrollBar {}

                        TextArea.flickable: TextArea {
                            id: textArea
                            objectName: "codeTextArea"
                            font.family: "monospace"
                            font.pixelSize: 12
                            wrapMode: TextEdit.NoWrap
                            textFormat: TextEdit.PlainText
                            selectByMouse: true
                            focus: true
                            color: WorkspacePalette.text
                            background: Rectangle { color: root.textBackground }
                            // The person's typing and insertion point go to the
                            // editor state; the agent's edits come back through
                            // the Connections below.
                            onTextChanged: {
                                if (root.hasActiveTab && text !== root.editor.activeContent)
                                    root.editor.updateActiveContent(text)
                            }
                            onCursorPositionChanged: {
                                if (!root.hasActiveTab || root.syncing)
                                    return
                                const before = text.substring(0, cursorPosition)
                                const lineStart = before.lastIndexOf("\n") + 1
                                root.viewCursorLine = before.split("\n").length
                                root.editor.setActiveCursor(root.viewCursorLine, cursorPosition - lineStart + 1)
                            }
                        }
                    }
                }

                FontMetrics {
                    id: fontMetrics
                    font: textArea.font
                }

                ColumnLayout {
                    objectName: "codeNoFile"
                    anchors.fill: parent
                    visible: !root.hasActiveTab
                    spacing: 12
                    Item { Layout.fillHeight: true }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: SymbolGlyphs.glyph("chevron.left.forwardslash.chevron.right")
                        font.pixelSize: 40
                        color: root.secondary
                        opacity: 0.3
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "No file open"
                        color: root.secondary
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Pick a file from the explorer or ask the agent to open one"
                        font.pixelSize: 11
                        color: root.secondary
                        opacity: 0.6
                    }
                    Item { Layout.fillHeight: true }
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(1, 1, 1, 0.08) }

            // Status bar.
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 22
                color: Qt.rgba(0.04, 0.52, 1.0, 0.8)
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    spacing: 12
                    Label {
                        objectName: "codeBranch"
                        visible: root.codeApp.branch !== ""
                        text: SymbolGlyphs.glyph("arrow.triangle.branch") + " " + root.codeApp.branch
                        font.pixelSize: 10
                        color: WorkspacePalette.text
                    }
                    Item { Layout.fillWidth: true }
                    Label {
                        visible: root.hasActiveTab && root.editor.activeLanguage !== ""
                        text: root.editor.activeLanguage
                        font.pixelSize: 10
                        color: WorkspacePalette.text
                    }
                    Label {
                        objectName: "codePosition"
                        visible: root.hasActiveTab
                        text: "Ln " + root.editor.activeCursorLine + ", Col " + root.editor.activeCursorCol
                        font.pixelSize: 10
                        color: WorkspacePalette.text
                    }
                    Label {
                        objectName: "codeDirtyMark"
                        visible: root.hasActiveTab && root.editor.activeIsDirty
                        text: "\u25CF"
                        font.pixelSize: 10
                        color: WorkspacePalette.text
                    }
                    Label {
                        text: "UTF-8"
                        font.pixelSize: 10
                        color: WorkspacePalette.text
                    }
                    Label {
                        objectName: "codeSaveError"
                        visible: root.codeApp.saveError !== ""
                        text: root.codeApp.saveError
                        font.pixelSize: 10
                        color: WorkspacePalette.red
                        elide: Text.ElideRight
                        Layout.maximumWidth: 260
                    }
                }
            }
        }

        // The conversation beside the code.
        Loader {
            objectName: "codeSideChat"
            active: root.chat !== null
            // Only where the explorer, the editor and the chat all get their
            // least width: squeezed in, the chat ran past the window's edge.
            visible: active && root.width >= 160 + 320 + 240 + 12
            SplitView.minimumWidth: 240
            SplitView.preferredWidth: 280
            SplitView.maximumWidth: 360
            sourceComponent: ChatSidebarView {
                chat: root.chat
                vmState: root.vmState
            }
        }
    }

    // The text follows the model: the agent's edits land at once and stay
    // in view, and a different tab starts at its top.
    property string shownPath: ""
    property bool syncing: false
    // The line of the view's own insertion point, as last written.
    property int viewCursorLine: 1
    function revealLine(line) {
        const top = textArea.topPadding + (line - 1) * root.lineHeight
        if (top >= textFlick.contentY && top + root.lineHeight <= textFlick.contentY + textFlick.height)
            return
        const highest = Math.max(0, textFlick.contentHeight - textFlick.height)
        textFlick.contentY = Math.max(0, Math.min(highest, top - textFlick.height / 3))
    }
    function syncText() {
        const path = root.hasActiveTab ? root.editor.activePath : ""
        const content = root.hasActiveTab ? root.editor.activeContent : ""
        root.syncing = true
        if (path !== root.shownPath) {
            root.shownPath = path
            textArea.text = content
            textArea.cursorPosition = 0
            textFlick.contentY = 0
            textFlick.contentX = 0
            root.viewCursorLine = 1
        } else if (textArea.text !== content) {
            const old = textArea.text
            const position = textArea.cursorPosition
            const scrolledY = textFlick.contentY
            const scrolledX = textFlick.contentX
            let same = 0
            const shorter = Math.min(old.length, content.length)
            while (same < shorter && old[same] === content[same])
                ++same
            textArea.text = content
            textArea.cursorPosition = Math.min(position, content.length)
            textFlick.contentY = scrolledY
            textFlick.contentX = scrolledX
            root.revealLine(content.substring(0, same).split("\n").length)
        }
        // The agent moved the cursor: show where it went.
        if (root.hasActiveTab && root.editor.activeCursorLine !== root.viewCursorLine) {
            root.viewCursorLine = root.editor.activeCursorLine
            root.revealLine(root.viewCursorLine)
        }
        root.syncing = false
    }
    Connections {
        target: root.editor
        function onChanged() { root.syncText() }
    }
    Component.onCompleted: syncText()

    Dialog {
        id: closeDialog
        objectName: "codeCloseDialog"
        anchors.centerIn: parent
        modal: true
        title: "Unsaved changes"
        width: 380
        onClosed: root.closingPath = ""

        Label {
            objectName: "codeCloseDialogText"
            text: "Save the changes to " + root.fileName(root.closingPath) + " before closing?"
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "codeCloseSave"
                text: "Save"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                onClicked: root.codeApp.saveAndCloseTab(root.closingPath)
            }
            Button {
                objectName: "codeCloseDiscard"
                text: "Don't Save"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    root.codeApp.closeTab(root.closingPath, true)
                    closeDialog.close()
                }
            }
            Button {
                objectName: "codeCloseCancel"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }
}
