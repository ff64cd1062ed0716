import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A tool result that produced a workspace file: the file's kind, name and
// path, an optional subtitle and export row, and actions to open it and copy
// its path.
Rectangle {
    id: card
    required property string path
    property string subtitle: ""
    property string exportDestination: ""
    property bool isError: false
    property color accentGold: "#C89B3C"
    // Asks the main window to open the file.
    signal openInPreview(string path)

    function copyPath() { ToolCallCards.copyText(card.path) }

    implicitHeight: Math.max(thumbnail.height, details.implicitHeight) + 20
    radius: 10
    color: isError ? Qt.rgba(1, 0.23, 0.19, 0.06) : Qt.rgba(accentGold.r, accentGold.g, accentGold.b, 0.06)
    border.width: 1
    border.color: isError ? Qt.rgba(1, 0.23, 0.19, 0.25) : Qt.rgba(accentGold.r, accentGold.g, accentGold.b, 0.2)

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: contextMenu.popup()
    }
    Menu {
        id: contextMenu
        MenuItem { text: SymbolGlyphs.glyph("eye") + "  Open in Preview"; onTriggered: card.openInPreview(card.path) }
        MenuItem { text: SymbolGlyphs.glyph("doc.on.doc") + "  Copy path"; onTriggered: card.copyPath() }
    }

    Rectangle {
        id: thumbnail
        objectName: "richThumbnail"
        x: 10
        y: 10
        width: 72
        height: 72
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.04)
        border.width: 0.5
        border.color: Qt.rgba(0.42, 0.42, 0.42, 0.2)
        Label {
            anchors.centerIn: parent
            text: card.isError ? SymbolGlyphs.glyph("exclamationmark.triangle.fill")
                               : SymbolGlyphs.glyph(ToolCallCards.workspaceKindSymbol(card.path))
            font.pixelSize: 28
            color: card.isError ? "#FF9500" : card.accentGold
        }
    }

    ColumnLayout {
        id: details
        anchors.left: thumbnail.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.rightMargin: 10
        y: 10
        spacing: 4
        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            Label {
                text: SymbolGlyphs.glyph(ToolCallCards.workspaceKindSymbol(card.path))
                font.pixelSize: 12
                color: card.accentGold
            }
            Label {
                objectName: "richFileName"
                Layout.fillWidth: true
                text: ToolCallCards.fileName(card.path)
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: "#1d1d1f"
                elide: Text.ElideMiddle
            }
        }
        Label {
            objectName: "richPath"
            Layout.fillWidth: true
            text: card.path
            font.family: "monospace"
            font.pixelSize: 11
            color: "#6b6b6b"
            elide: Text.ElideMiddle
        }
        Label {
            objectName: "richSubtitle"
            visible: card.subtitle !== ""
            Layout.fillWidth: true
            text: card.subtitle
            font.pixelSize: 11
            color: "#6b6b6b"
            elide: Text.ElideRight
        }
        Label {
            objectName: "richExport"
            visible: card.exportDestination !== ""
            Layout.fillWidth: true
            text: SymbolGlyphs.glyph("arrow.up.forward.square") + " " + card.exportDestination
            font.family: "monospace"
            font.pixelSize: 11
            color: "#6b6b6b"
            elide: Text.ElideMiddle
        }
        RowLayout {
            spacing: 8
            AbstractButton {
                objectName: "openInPreviewButton"
                onClicked: card.openInPreview(card.path)
                contentItem: Label {
                    text: SymbolGlyphs.glyph("eye") + " Open in Preview"
                    font.pixelSize: 12
                    color: card.accentGold
                }
                FocusRing { control: parent }
            }
            AbstractButton {
                objectName: "copyPathButton"
                onClicked: card.copyPath()
                contentItem: Label {
                    text: SymbolGlyphs.glyph("doc.on.doc") + " Copy path"
                    font.pixelSize: 12
                    color: "#6b6b6b"
                }
                FocusRing { control: parent }
            }
        }
    }
}
