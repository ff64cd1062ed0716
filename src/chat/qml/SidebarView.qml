import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The conversation sidebar: new chats, the search over every stored
// message, folder chips, the conversations by pin and date with forks
// indented under their parents, and a footer. A row opens its
// conversation; its menu pins, renames, moves and deletes. The list is one
// stop of the Tab order: the arrows move in it, Return opens, the menu key
// opens the row's menu. Ctrl+N starts a chat, Ctrl+F goes to the search,
// Ctrl+, opens the settings.
Rectangle {
    id: sidebar

    required property ChatViewModel chat
    property TovimbleSettingsStore settingsStore
    readonly property color gold: "#C89B3C"

    signal openWorkspace()
    signal openSettings()
    // A chat was started here: the host puts the person in its composer.
    signal newChatStarted()

    function startChat(privacy) {
        sidebar.chat.newConversation(privacy)
        sidebar.newChatStarted()
    }

    color: "#F1ECE3"

    ConversationSidebarModel {
        id: sidebarModel
        objectName: "sidebarModel"
        chat: sidebar.chat
    }
    // The search's hits, grouped by conversation.
    ChatSidebarModel {
        id: searchModel
        chat: sidebar.chat
    }

    Shortcut {
        sequence: StandardKey.New
        onActivated: sidebar.startChat("normal")
    }
    Shortcut {
        sequence: StandardKey.Find
        onActivated: searchBox.focusField()
    }
    Shortcut {
        sequence: "Ctrl+,"
        onActivated: sidebar.openSettings()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ProfileSwitcher {
            Layout.fillWidth: true
            settingsStore: sidebar.settingsStore
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.08) }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            spacing: 0
            ItemDelegate {
                id: newChatButton
                objectName: "newChatButton"
                Layout.fillWidth: true
                text: SymbolGlyphs.glyph("plus.circle.fill") + "  New Chat"
                font.weight: Font.Medium
                focusPolicy: Qt.StrongFocus
                onClicked: sidebar.startChat("normal")
                FocusRing { control: newChatButton }
            }
            ToolButton {
                id: newChatMenuButton
                objectName: "newChatMenuButton"
                text: "▾"
                focusPolicy: Qt.StrongFocus
                onClicked: newChatMenu.popup()
                FocusRing { control: newChatMenuButton }
                Menu {
                    id: newChatMenu
                    MenuItem { text: "New Chat"; onTriggered: sidebar.startChat("normal") }
                    MenuItem { text: "New Ephemeral Chat"; onTriggered: sidebar.startChat("ephemeral") }
                    MenuItem { text: "New Incognito Chat"; onTriggered: sidebar.startChat("incognito") }
                }
            }
        }

        ConversationSearchField {
            id: searchBox
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.bottomMargin: 6
            chat: sidebar.chat
            searchModel: searchModel
            fieldName: "sidebarSearchField"
        }

        Flow {
            objectName: "folderChips"
            visible: sidebarModel.folderNames.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.bottomMargin: 6
            spacing: 6
            Repeater {
                model: [""].concat(sidebarModel.folderNames)
                delegate: Button {
                    id: chip
                    required property string modelData
                    flat: true
                    focusPolicy: Qt.StrongFocus
                    checkable: false
                    highlighted: sidebarModel.selectedFolder === modelData
                    text: SymbolGlyphs.glyph(modelData === "" ? "tray.2" : "folder") + " " + (modelData === "" ? "All" : modelData)
                    font.pixelSize: 10
                    onClicked: sidebarModel.selectFolder(modelData)
                    FocusRing { control: chip }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.08) }

        ConversationSearchResults {
            Layout.fillWidth: true
            Layout.fillHeight: true
            chat: sidebar.chat
            searchModel: searchModel
        }

        Item {
            visible: !searchModel.showsSearchResults
            Layout.fillWidth: true
            Layout.fillHeight: true
            Label {
                objectName: "sidebarEmptyText"
                anchors.centerIn: parent
                visible: sidebarModel.emptyText !== ""
                text: sidebarModel.emptyText
                font.pixelSize: 11
                color: "#6b6b6b"
            }
            ListView {
                id: conversationList
                objectName: "conversationList"
                anchors.fill: parent
                clip: true
                spacing: 2
                topMargin: 4
                bottomMargin: 4
                model: sidebarModel
                ScrollBar.vertical: ScrollBar { }
                activeFocusOnTab: true
                keyNavigationEnabled: true
                currentIndex: -1
                // The row with the focus opens on Return; its menu on the menu key.
                Keys.onReturnPressed: if (currentItem) currentItem.opened()
                Keys.onEnterPressed: if (currentItem) currentItem.opened()
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Menu && currentItem) {
                        currentItem.menuRequested()
                        event.accepted = true
                    }
                }
                onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
                // Rows that arrive while the list has the focus: the first takes the ring.
                onCountChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
                // Back from a search, the open conversation is in view again.
                Connections {
                    target: searchModel
                    function onShowsSearchResultsChanged() {
                        if (!searchModel.showsSearchResults)
                            Qt.callLater(conversationList.showActive)
                    }
                }
                function showActive() {
                    const row = sidebarModel.activeRow()
                    if (row >= 0)
                        positionViewAtIndex(row, ListView.Contain)
                }
                section.property: "section"
                section.delegate: Label {
                    required property string section
                    width: conversationList.width
                    text: (section === "Pinned" ? SymbolGlyphs.glyph("pin.fill") + " " : "") + section
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    color: "#6b6b6b"
                    leftPadding: 14
                    topPadding: 12
                    bottomPadding: 4
                }
                delegate: ConversationRow {
                    width: conversationList.width
                    keyboardCurrent: ListView.isCurrentItem && conversationList.activeFocus
                    onOpened: sidebar.chat.selectConversation(conversationID)
                    onPinRequested: sidebar.chat.togglePin(conversationID)
                    onDeleteRequested: deleteDialog.openFor(conversationID, title)
                    onMenuRequested: {
                        rowMenu.conversationID = conversationID
                        rowMenu.conversationTitle = title
                        rowMenu.isPinned = isPinned
                        rowMenu.folderName = folderName
                        rowMenu.hasParent = hasParent
                        rowMenu.popup()
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.08) }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            spacing: 12
            Button {
                id: workspaceButton
                objectName: "vmReadinessButton"
                flat: true
                focusPolicy: Qt.StrongFocus
                text: "Workspace"
                palette.buttonText: sidebar.gold
                onClicked: sidebar.openWorkspace()
                // The agent's orb beside the caption.
                contentItem: Row {
                    spacing: 6
                    Item {
                        width: 16
                        height: 16
                        anchors.verticalCenter: parent.verticalCenter
                        GoldenCircleView {
                            objectName: "workspaceOrb"
                            anchors.centerIn: parent
                            size: 14
                            animationState: "idle"
                            // Its breath is a fraction of a point: a few
                            // frames show it (two steps each way, four
                            // frames a breath). Each frame redraws the
                            // window: with three or four steps the idle
                            // window came near or over half a percent of a
                            // core on a quiet machine.
                            framesPerSecond: 2
                        }
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: workspaceButton.text
                        font: workspaceButton.font
                        color: sidebar.gold
                    }
                }
                FocusRing { control: workspaceButton }
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                id: settingsButton
                objectName: "settingsButton"
                text: SymbolGlyphs.glyph("gearshape")
                focusPolicy: Qt.StrongFocus
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: "Settings (Ctrl+,)"
                onClicked: sidebar.openSettings()
                FocusRing { control: settingsButton }
            }
        }
    }

    Menu {
        id: rowMenu
        objectName: "rowMenu"
        // Wide enough for "Close fork (merge or discard)…".
        width: 270
        property string conversationID
        property string conversationTitle
        property bool isPinned
        property string folderName
        property bool hasParent
        MenuItem {
            objectName: "pinItem"
            text: SymbolGlyphs.glyph(rowMenu.isPinned ? "pin.slash" : "pin") + "  " + (rowMenu.isPinned ? "Unpin" : "Pin")
            onTriggered: sidebar.chat.togglePin(rowMenu.conversationID)
        }
        MenuSeparator { }
        MenuItem {
            objectName: "renameItem"
            text: SymbolGlyphs.glyph("pencil") + "  Rename"
            onTriggered: renameDialog.openFor(rowMenu.conversationID, rowMenu.conversationTitle)
        }
        Menu {
            id: folderMenu
            objectName: "moveToFolderMenu"
            title: "Move to Folder"
            Instantiator {
                model: sidebarModel.folderNames
                delegate: MenuItem {
                    required property string modelData
                    objectName: "folderItem_" + modelData
                    text: SymbolGlyphs.glyph(modelData === rowMenu.folderName ? "checkmark" : "folder") + "  " + modelData
                    onTriggered: sidebar.chat.moveConversation(rowMenu.conversationID, modelData)
                }
                onObjectAdded: (index, object) => folderMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => folderMenu.removeItem(object)
            }
            MenuSeparator {
                visible: sidebarModel.folderNames.length > 0
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                objectName: "newFolderItem"
                text: SymbolGlyphs.glyph("folder.badge.plus") + "  New Folder..."
                onTriggered: folderDialog.openFor(rowMenu.conversationID)
            }
            MenuSeparator {
                visible: rowMenu.folderName !== ""
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                objectName: "removeFromFolderItem"
                visible: rowMenu.folderName !== ""
                height: visible ? implicitHeight : 0
                text: SymbolGlyphs.glyph("folder.badge.minus") + "  Remove from Folder"
                onTriggered: sidebar.chat.moveConversation(rowMenu.conversationID, null)
            }
        }
        Menu {
            objectName: "exportMenu"
            title: SymbolGlyphs.glyph("square.and.arrow.up") + "  Export"
            MenuItem {
                objectName: "exportMarkdownItem"
                text: "Markdown"
                onTriggered: sidebar.chat.exportConversation(rowMenu.conversationID, "markdown")
            }
            MenuItem {
                objectName: "exportJSONItem"
                text: "JSON"
                onTriggered: sidebar.chat.exportConversation(rowMenu.conversationID, "json")
            }
            MenuItem {
                objectName: "exportPDFItem"
                text: "PDF"
                onTriggered: sidebar.chat.exportConversation(rowMenu.conversationID, "pdf")
            }
        }
        MenuSeparator {
            visible: rowMenu.hasParent
            height: visible ? implicitHeight : 0
        }
        MenuItem {
            objectName: "compareForkItem"
            visible: rowMenu.hasParent
            height: visible ? implicitHeight : 0
            text: SymbolGlyphs.glyph("arrow.triangle.swap") + "  Compare with parent"
            onTriggered: sidebar.chat.compareForkWithParent(rowMenu.conversationID)
        }
        MenuItem {
            objectName: "closeForkItem"
            visible: rowMenu.hasParent
            height: visible ? implicitHeight : 0
            text: SymbolGlyphs.glyph("arrow.triangle.merge") + "  Close fork (merge or discard)…"
            onTriggered: sidebar.chat.beginClosingFork(rowMenu.conversationID)
        }
        MenuSeparator { }
        MenuItem {
            objectName: "deleteItem"
            text: SymbolGlyphs.glyph("trash") + "  Delete"
            palette.windowText: "red"
            onTriggered: deleteDialog.openFor(rowMenu.conversationID, rowMenu.conversationTitle)
        }
    }

    Dialog {
        id: renameDialog
        objectName: "renameDialog"
        property string conversationID
        function openFor(id, title) {
            conversationID = id
            renameField.text = title
            open()
            renameField.selectAll()
            renameField.forceActiveFocus()
        }
        function rename() {
            if (renameField.text.trim() === "")
                return
            sidebar.chat.renameConversation(conversationID, renameField.text.trim())
            close()
        }
        anchors.centerIn: Overlay.overlay
        modal: true
        title: "Rename Conversation"
        width: 380
        TextField {
            id: renameField
            objectName: "renameField"
            placeholderText: "Conversation title"
            implicitWidth: 300
            // Return on a blank name keeps the sheet open, the title as it was.
            onAccepted: renameDialog.rename()
        }
        footer: CancelThenAct {
            actName: "renameButton"
            actText: "Rename"
            actEnabled: renameField.text.trim() !== ""
            onCancel: renameDialog.close()
            onAct: renameDialog.rename()
        }
    }

    Dialog {
        id: folderDialog
        objectName: "newFolderDialog"
        property string conversationID
        function create() {
            if (folderField.text.trim() !== "")
                sidebar.chat.moveConversation(conversationID, folderField.text.trim())
            close()
        }
        function openFor(id) {
            conversationID = id
            folderField.text = ""
            open()
            folderField.forceActiveFocus()
        }
        anchors.centerIn: Overlay.overlay
        modal: true
        title: "New Folder"
        width: 380
        onClosed: {
            folderField.text = ""
            conversationID = ""
        }
        TextField {
            id: folderField
            objectName: "newFolderField"
            placeholderText: "Folder name"
            onAccepted: folderDialog.create()
            implicitWidth: 300
        }
        footer: CancelThenAct {
            actName: "createFolderButton"
            actText: "Create"
            onCancel: folderDialog.close()
            onAct: folderDialog.create()
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteDialog"
        property string conversationID
        property string conversationTitle
        function openFor(id, title) {
            conversationID = id
            conversationTitle = title
            open()
        }
        anchors.centerIn: Overlay.overlay
        modal: true
        title: "Delete conversation?"
        width: 380
        Label {
            objectName: "deleteMessage"
            width: 320
            wrapMode: Text.Wrap
            text: "'" + deleteDialog.conversationTitle + "' will be permanently deleted."
        }
        footer: CancelThenAct {
            actName: "confirmDeleteButton"
            actText: "Delete"
            actColor: "red"
            onCancel: deleteDialog.close()
            onAct: {
                sidebar.chat.deleteConversation(deleteDialog.conversationID)
                deleteDialog.close()
            }
        }
    }

    // The buttons of the sidebar's dialogs in the order of the app's other
    // sheets: "Cancel", then the action, at the right.
    component CancelThenAct: RowLayout {
        id: buttons
        property string actName
        property string actText
        property bool actEnabled: true
        property string actColor: ""
        signal cancel()
        signal act()
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            objectName: buttons.actName + "Cancel"
            text: "Cancel"
            onClicked: buttons.cancel()
        }
        Button {
            objectName: buttons.actName
            text: buttons.actText
            enabled: buttons.actEnabled
            onClicked: buttons.act()
            Component.onCompleted: if (buttons.actColor !== "") palette.buttonText = buttons.actColor
        }
        Item { implicitWidth: 4 }
    }
}
