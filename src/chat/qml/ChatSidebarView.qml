import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A narrow, self-contained chat column: search over the stored
// conversations, a short list of the loaded ones with forks indented, the
// open conversation's messages, the last error and a one-line composer.
// All of it is the chat view model's, so the main chat pane sees the same.
Rectangle {
    id: column

    required property ChatViewModel chat
    // The workspace, whose agent's status shows above the composer.
    property VMState vmState: null
    readonly property color gold: "#C89B3C"

    signal openSettings()

    color: "#F1ECE3"

    ChatSidebarModel {
        id: sidebarModel
        chat: column.chat
    }

    component Divider: Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0, 0, 0, 0.08) }
    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            Label { text: "Tovimble"; color: column.gold; font.pixelSize: 15; font.weight: Font.DemiBold }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "chatSidebarSettingsButton"
                text: SymbolGlyphs.glyph("gearshape")
                font.pixelSize: 14
                ToolTip.visible: hovered
                ToolTip.text: "Settings"
                onClicked: column.openSettings()
            }
            ToolButton {
                objectName: "chatSidebarNewButton"
                text: SymbolGlyphs.glyph("plus.bubble")
                font.pixelSize: 14
                ToolTip.visible: hovered
                ToolTip.text: "New conversation — open menu for ephemeral / incognito"
                onClicked: column.chat.newConversation("normal")
                onPressAndHold: newMenu.popup()
                Menu {
                    id: newMenu
                    MenuItem { text: SymbolGlyphs.glyph("bubble.left.fill") + "  New Chat"; onTriggered: column.chat.newConversation("normal") }
                    MenuItem { text: SymbolGlyphs.glyph("eye.slash.fill") + "  New Ephemeral Chat"; onTriggered: column.chat.newConversation("ephemeral") }
                    MenuItem { text: SymbolGlyphs.glyph("lock.shield.fill") + "  New Incognito Chat"; onTriggered: column.chat.newConversation("incognito") }
                }
            }
        }
        Divider { }

        ConversationSearchField {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            chat: column.chat
            searchModel: sidebarModel
            fieldName: "chatSidebarSearchField"
        }
        Divider { }

        // Search results, while the query holds more than blanks.
        ConversationSearchResults {
            id: resultList
            Layout.fillWidth: true
            chat: column.chat
            searchModel: sidebarModel
            maximumListHeight: 220
        }

        // The loaded conversations, from two on.
        ListView {
            id: conversationList
            objectName: "chatSidebarConversations"
            visible: !sidebarModel.showsSearchResults && sidebarModel.conversationEntries.length >= 2
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(120, contentHeight + 8)
            clip: true
            spacing: 1
            topMargin: 4
            bottomMargin: 4
            model: sidebarModel.conversationEntries
            ScrollBar.vertical: ScrollBar { }
            delegate: ItemDelegate {
                required property var modelData
                objectName: "chatSidebarRow_" + modelData.conversationID
                width: conversationList.width
                leftPadding: 12
                rightPadding: 12
                topPadding: 6
                bottomPadding: 6
                background: Rectangle { color: parent.modelData.isActive ? Qt.rgba(0.18, 0.44, 0.84, 0.1) : "transparent" }
                contentItem: RowLayout {
                    spacing: 6
                    Label {
                        visible: modelData.indentLevel >= 1
                        Layout.leftMargin: Math.max(0, modelData.indentLevel - 1) * 10
                        text: SymbolGlyphs.glyph("arrow.turn.down.right")
                        font.pixelSize: 9
                        color: Qt.rgba(0.78, 0.61, 0.24, 0.7)
                    }
                    PlatformBadge { badges: sidebarModel; visible: modelData.sourcePlatform !== ""; platform: modelData.sourcePlatform }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        RowLayout {
                            spacing: 4
                            Layout.fillWidth: true
                            Label {
                                visible: modelData.hasParent
                                text: SymbolGlyphs.glyph("arrow.triangle.branch")
                                font.pixelSize: 9
                                font.weight: Font.DemiBold
                                color: column.gold
                            }
                            Label {
                                Layout.fillWidth: true
                                Layout.maximumWidth: implicitWidth
                                text: modelData.title
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                font.weight: Font.Medium
                                elide: Text.ElideRight
                            }
                            Label {
                                objectName: "branchBadge"
                                visible: modelData.branchMessageCount >= 1
                                text: "+" + modelData.branchMessageCount
                                font.pixelSize: 9
                                font.weight: Font.DemiBold
                                font.family: "monospace"
                                color: column.gold
                                leftPadding: 4
                                rightPadding: 4
                                topPadding: 1
                                bottomPadding: 1
                                background: Rectangle { radius: height / 2; color: Qt.rgba(0.78, 0.61, 0.24, 0.12) }
                            }
                            Item { Layout.fillWidth: true }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData.previewText
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: "#8a8a8a"
                            elide: Text.ElideRight
                        }
                    }
                }
                // Not onClicked: with the right button's handler, the control also
                // clicks on a right click, which opens the menu only.
                TapHandler {
                    acceptedButtons: Qt.LeftButton
                    onTapped: column.chat.selectConversation(parent.modelData.conversationID)
                }
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    onTapped: {
                        rowMenu.conversationID = parent.modelData.conversationID
                        rowMenu.popup()
                    }
                }
            }
        }
        Divider { visible: resultList.visible || conversationList.visible }

        // The open conversation.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                objectName: "chatSidebarEmptyState"
                visible: !column.chat.hasActiveConversation
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: parent.top
                anchors.topMargin: 80
                spacing: 12
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: SymbolGlyphs.glyph("bubble.left.and.bubble.right")
                    font.pixelSize: 28
                    color: Qt.rgba(0.54, 0.54, 0.54, 0.3)
                }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Start a conversation"; color: "#8a8a8a" }
            }
            ListView {
                id: messages
                objectName: "chatSidebarMessages"
                visible: column.chat.hasActiveConversation
                anchors.fill: parent
                clip: true
                topMargin: 8
                bottomMargin: 8
                model: column.chat.messages
                ScrollBar.vertical: ScrollBar { }
                delegate: ChatMessageRow { width: messages.width }
                // A new message (or another conversation of another length)
                // brings the last one into view.
                onCountChanged: if (count > 0) Qt.callLater(positionViewAtEnd)
            }
        }

        // What the workspace's agent does, while it does anything.
        Divider { visible: agentStatusLine.visible }
        AgentStatusView {
            id: agentStatusLine
            objectName: "chatSidebarAgentStatus"
            visible: column.vmState !== null && column.vmState.agentStatus !== "idle"
            Layout.fillWidth: true
            status: column.vmState ? column.vmState.agentStatus : "idle"
            currentTask: column.vmState ? column.vmState.agentTask : ""
        }

        RowLayout {
            objectName: "chatSidebarError"
            visible: column.chat.errorMessage !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            Label { text: SymbolGlyphs.glyph("exclamationmark.triangle.fill"); color: "red"; font.pixelSize: 11 }
            Label {
                Layout.fillWidth: true
                text: column.chat.errorMessage
                textFormat: Text.PlainText
                color: "red"
                font.pixelSize: 11
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        Divider { }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8
            TextField {
                objectName: "chatSidebarComposer"
                Layout.fillWidth: true
                placeholderText: "Message..."
                font.pixelSize: 13
                background: Item { }
                text: column.chat.inputText
                onTextEdited: column.chat.inputText = text
                onAccepted: column.chat.send()
            }
            BusyIndicator {
                visible: column.chat.isProcessing
                running: visible
                implicitWidth: 18
                implicitHeight: 18
            }
            ToolButton {
                objectName: "chatSidebarSendButton"
                visible: !column.chat.isProcessing
                enabled: column.chat.canSend
                text: SymbolGlyphs.glyph("arrow.up.circle.fill")
                font.pixelSize: 20
                palette.buttonText: column.chat.canSend ? column.gold : Qt.rgba(0.54, 0.54, 0.54, 0.3)
                onClicked: column.chat.send()
            }
        }
    }

    // A row's menu. Closing a fork is left out until forks can be closed.
    Menu {
        id: rowMenu
        objectName: "chatSidebarRowMenu"
        property string conversationID
        // The item the submenu opens from, named for tests.
        Component.onCompleted: itemAt(0).objectName = "exportMenuItem"
        Menu {
            id: exportMenu
            title: SymbolGlyphs.glyph("square.and.arrow.up") + "  Export"
            MenuItem { text: "Markdown"; onTriggered: column.chat.exportConversation(rowMenu.conversationID, "markdown") }
            MenuItem { objectName: "exportJSONItem"; text: "JSON"; onTriggered: column.chat.exportConversation(rowMenu.conversationID, "json") }
            MenuItem { text: "PDF"; onTriggered: column.chat.exportConversation(rowMenu.conversationID, "pdf") }
        }
    }
}
