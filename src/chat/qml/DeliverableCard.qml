import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The card of a file a reply produced: its name, its path and a button that
// opens it in the workspace.
Rectangle {
    id: card
    required property string name
    required property string path
    signal openInWorkspace(string path)
    readonly property color gold: "#C89B3C"
    implicitHeight: row.implicitHeight + 20
    radius: 10
    color: Qt.rgba(0.78, 0.61, 0.24, 0.06)
    border.width: 1
    border.color: Qt.rgba(0.78, 0.61, 0.24, 0.2)
    RowLayout {
        id: row
        x: 10
        y: 10
        width: card.width - 20
        spacing: 8
        Label { text: SymbolGlyphs.glyph("doc.fill"); color: card.gold }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                objectName: "deliverableName"
                Layout.fillWidth: true
                text: card.name
                font.pixelSize: 12
                font.bold: true
                color: "#1d1d1f"
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "deliverablePath"
                Layout.fillWidth: true
                text: card.path
                font.pixelSize: 11
                color: "#6b6b6b"
                elide: Text.ElideMiddle
            }
        }
        Button {
            objectName: "openInWorkspaceButton"
            text: "Open in Workspace"
            font.pixelSize: 11
            palette.buttonText: "#8A6420"
            onClicked: card.openInWorkspace(card.path)
        }
    }
}
