import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The "Workspace" section: auto-save and auto-organize, the workspace
// root, "Organize now", and the pane of the person's folders shared into
// the workspace.
ColumnLayout {
    id: section

    required property WorkspaceSettingsViewModel workspace
    readonly property color secondary: "#8E8E93"
    readonly property color gold: "#C89B3C"

    spacing: 8

    component TwoLineSwitch: Switch {
        id: toggle
        property string title
        property string caption
        Layout.fillWidth: true
        // The text puts the indicator at the leading edge; the two lines
        // are drawn after it.
        text: title
        contentItem: Item {
            // The indicator's implicit width: its width follows this item's
            // own size, which would loop.
            implicitWidth: lines.implicitWidth + toggle.indicator.implicitWidth + toggle.spacing
            implicitHeight: lines.implicitHeight
            ColumnLayout {
                id: lines
                x: toggle.indicator.implicitWidth + toggle.spacing
                width: parent.width - x
                anchors.verticalCenter: parent.verticalCenter
                spacing: 1
                Label { text: toggle.title; font.pixelSize: 13 }
                Label {
                    Layout.fillWidth: true
                    text: toggle.caption
                    font.pixelSize: 11
                    color: section.secondary
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    TwoLineSwitch {
        objectName: "autoSaveChatsSwitch"
        title: "Auto-save chat history"
        caption: section.workspace.autoSaveCaption
        checked: section.workspace.autoSaveChatsEnabled
        onToggled: section.workspace.autoSaveChatsEnabled = checked
    }
    TwoLineSwitch {
        objectName: "autoOrganizeSwitch"
        title: "Auto-organize new files"
        caption: "Route charts, code, images into the right workspace folder as the agent writes them"
        checked: section.workspace.autoOrganizeEnabled
        onToggled: section.workspace.autoOrganizeEnabled = checked
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Label { text: "Workspace root"; font.pixelSize: 12; color: section.secondary }
        TextField {
            objectName: "workspaceRootField"
            Layout.fillWidth: true
            font.family: "monospace"
            font.pixelSize: 12
            placeholderText: "/root/Workspace"
            text: section.workspace.workspaceRoot
            onTextEdited: section.workspace.workspaceRoot = text
        }
    }
    Label {
        objectName: "workspaceRootProblem"
        Layout.fillWidth: true
        visible: section.workspace.workspaceRootProblem !== ""
        text: section.workspace.workspaceRootProblem
        font.pixelSize: 11
        color: "#FF453A"
        wrapMode: Text.Wrap
    }
    Rectangle { Layout.fillWidth: true; Layout.topMargin: 4; Layout.bottomMargin: 4; implicitHeight: 1; color: "#3A3A3C" }
    RowLayout {
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 1
            Label { text: "Organize loose files now"; font.pixelSize: 13 }
            Label { text: "Moves files in /root/ into the right category folder"; font.pixelSize: 11; color: section.secondary }
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "organizeNowButton"
            enabled: !section.workspace.organizeBusy && section.workspace.canOrganize
            text: section.workspace.organizeBusy ? "" : "Organize now"
            font.pixelSize: 11
            BusyIndicator {
                anchors.centerIn: parent
                visible: section.workspace.organizeBusy
                running: visible
                width: 16
                height: 16
            }
            onClicked: section.workspace.organizeNow()
        }
    }
    Label {
        objectName: "organizeMessage"
        Layout.fillWidth: true
        visible: section.workspace.organizeMessage !== ""
        text: section.workspace.organizeMessage
        font.pixelSize: 11
        color: section.secondary
    }

    // The person's folders shared into the workspace.
    ColumnLayout {
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        spacing: 12
        RowLayout {
            spacing: 6
            Label { text: SymbolGlyphs.glyph("folder.badge.gearshape"); color: section.gold }
            Label { text: "Workspace Folders"; font.pixelSize: 13; font.bold: true }
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: section.secondary
            text: "Select folders from your computer for the agent to work with. The agent reads your files but never modifies originals — changes are saved as branches that you review and accept."
        }
        ColumnLayout {
            objectName: "sharedFolderList"
            Layout.fillWidth: true
            spacing: 4
            visible: section.workspace.folders.length > 0
            Repeater {
                model: section.workspace.folders
                delegate: Rectangle {
                    id: folderRow
                    required property var modelData
                    Layout.fillWidth: true
                    implicitHeight: rowContent.implicitHeight + 8
                    radius: 6
                    color: Qt.rgba(0.17, 0.17, 0.18, 0.5)
                    RowLayout {
                        id: rowContent
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        spacing: 8
                        Label {
                            Layout.preferredWidth: 20
                            text: SymbolGlyphs.glyph("folder.fill")
                            color: section.gold
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 1
                            Label {
                                Layout.fillWidth: true
                                text: folderRow.modelData.displayName
                                font.family: "monospace"
                                elide: Text.ElideRight
                            }
                            Label {
                                Layout.fillWidth: true
                                text: folderRow.modelData.mountPoint
                                font.pixelSize: 10
                                color: section.secondary
                                elide: Text.ElideMiddle
                            }
                            Label {
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: folderRow.modelData.report
                                font.pixelSize: 10
                                color: section.secondary
                                wrapMode: Text.Wrap
                            }
                        }
                        ToolButton {
                            objectName: "removeFolder_" + folderRow.modelData.displayName
                            flat: true
                            hoverEnabled: true
                            ToolTip.visible: hovered
                            ToolTip.text: "Remove this folder from workspace"
                            contentItem: Label { text: SymbolGlyphs.glyph("xmark.circle"); color: section.secondary }
                            onClicked: section.workspace.removeFolder(folderRow.modelData.id)
                        }
                    }
                }
            }
        }
        RowLayout {
            visible: section.workspace.folders.length === 0
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            Label { text: SymbolGlyphs.glyph("plus.rectangle.on.folder"); color: section.secondary }
            Label { objectName: "noFolders"; text: "No folders added yet"; font.pixelSize: 12; color: section.secondary }
        }
        RowLayout {
            Button {
                objectName: "addFolderButton"
                text: SymbolGlyphs.glyph("plus.circle") + " Add Folder..."
                enabled: !section.workspace.isAdding && section.workspace.hasFolderManager
                onClicked: section.workspace.chooseFolder()
            }
            BusyIndicator {
                visible: section.workspace.isAdding
                running: visible
                implicitWidth: 18
                implicitHeight: 18
            }
            Item { Layout.fillWidth: true }
        }
        Label {
            objectName: "addFolderError"
            Layout.fillWidth: true
            visible: section.workspace.lastError !== ""
            text: section.workspace.lastError
            font.pixelSize: 11
            color: "#FF453A"
            wrapMode: Text.Wrap
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#3A3A3C" }
        TwoLineSwitch {
            objectName: "autoBranchSwitch"
            title: "Auto-branch on write"
            caption: "Automatically create a branch when the agent modifies workspace files. When off, workspace files are read-only until you start a branch session."
            checked: section.workspace.autoBranchOnWrite
            onToggled: section.workspace.autoBranchOnWrite = checked
        }
    }
}
