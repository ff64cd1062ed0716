import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// One installed custom tool: its name with the running dot, its
// description and meta line, a key button for a tool that needs one, and
// uninstall after a confirmation.
Rectangle {
    id: row

    // {id, name, description, metaLine, isRunning, needsKey}
    required property var tool
    readonly property color secondary: "#8E8E93"

    // The person confirmed the uninstall.
    signal deleteConfirmed()
    // Keeps a new key; answers "" or why it was not kept.
    property var saveKey: secret => ""

    objectName: "installedTool_" + tool.id
    implicitHeight: content.implicitHeight + 20
    radius: 8
    color: Qt.rgba(0.56, 0.56, 0.58, 0.06)

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 10
        spacing: 10

        Label {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 2
            Layout.preferredWidth: 18
            horizontalAlignment: Text.AlignHCenter
            text: SymbolGlyphs.glyph("wrench.adjustable")
            font.pixelSize: 14
            color: "#C89B3C"
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                spacing: 6
                Label {
                    text: row.tool.name
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Rectangle {
                    objectName: "runningDot"
                    width: 6
                    height: 6
                    radius: 3
                    color: row.tool.isRunning ? "#34C759" : Qt.rgba(0.56, 0.56, 0.58, 0.4)
                }
            }
            Label {
                Layout.fillWidth: true
                text: row.tool.description
                font.pixelSize: 11
                color: row.secondary
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Label {
                objectName: "metaLine"
                Layout.fillWidth: true
                text: row.tool.metaLine
                font.pixelSize: 9
                color: row.secondary
                opacity: 0.8
                elide: Text.ElideMiddle
            }
        }
        Button {
            objectName: "setKeyButton"
            visible: row.tool.needsKey
            flat: true
            text: "Key…"
            font.pixelSize: 11
            onClicked: keyPopup.open()
        }
        ToolButton {
            objectName: "uninstallButton"
            text: SymbolGlyphs.glyph("trash")
            font.pixelSize: 11
            palette.buttonText: Qt.rgba(1, 0.23, 0.19, 0.8)
            ToolTip.visible: hovered
            ToolTip.text: "Uninstall"
            onClicked: confirmation.open()
        }
    }

    Dialog {
        id: confirmation
        objectName: "uninstallConfirmation"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Uninstall " + row.tool.name + "?"
        Label {
            width: 320
            wrapMode: Text.Wrap
            text: "This will remove the manifest, the registered tools, and any saved auth secrets."
        }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmUninstallButton"
                text: "Uninstall"
                palette.buttonText: "#FF3B30"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    confirmation.close()
                    row.deleteConfirmed()
                }
            }
            Button {
                objectName: "cancelUninstallButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: confirmation.close()
            }
        }
    }

    Popup {
        id: keyPopup
        objectName: "toolKeyPopup"
        onVisibleChanged: SheetStack.setShown(keyPopup, visible)
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 16
        onOpened: {
            keyField.text = ""
            keyError.text = ""
            keyField.forceActiveFocus()
        }
        ColumnLayout {
            spacing: 8
            Label {
                text: "Key for " + row.tool.name
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            TextField {
                id: keyField
                objectName: "toolKeyField"
                Layout.preferredWidth: 320
                echoMode: TextInput.Password
                placeholderText: "Stored in your keyring — never in the manifest"
            }
            Label {
                id: keyError
                Layout.preferredWidth: 320
                visible: text.length > 0
                wrapMode: Text.Wrap
                color: "#FF3B30"
                font.pixelSize: 11
            }
            RowLayout {
                Item { Layout.fillWidth: true }
                Button {
                    text: "Cancel"
                    onClicked: keyPopup.close()
                }
                PrimaryButton {
                    objectName: "saveToolKeyButton"
                    text: "Save Key"
                    enabled: keyField.text.trim().length > 0
                    onClicked: {
                        const failure = row.saveKey(keyField.text)
                        if (failure)
                            keyError.text = failure
                        else
                            keyPopup.close()
                    }
                }
            }
        }
    }
}
