import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// One conversation of the sidebar: a click opens it, a right click (or the
// "…" button) opens its menu.
ItemDelegate {
    id: row

    required property string conversationID
    required property string title
    required property bool isPinned
    required property string folderName
    required property int indentLevel
    required property bool isActive
    required property string privacy
    required property bool hasParent
    readonly property color gold: "#C89B3C"

    signal opened()
    signal menuRequested()

    objectName: "conversationRow_" + conversationID
    hoverEnabled: true
    leftPadding: 14 + indentLevel * 16
    rightPadding: 8
    background: Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        radius: 8
        color: row.isActive ? Qt.rgba(0.78, 0.61, 0.24, 0.18) : row.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent"
    }
    contentItem: RowLayout {
        spacing: 6
        Label {
            visible: row.indentLevel > 0
            text: SymbolGlyphs.glyph("arrow.triangle.branch")
            color: "#6b6b6b"
            font.pixelSize: 11
        }
        Label {
            objectName: "rowTitle"
            Layout.fillWidth: true
            text: row.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.weight: row.isActive ? Font.DemiBold : Font.Normal
        }
        Label {
            visible: row.isPinned
            text: SymbolGlyphs.glyph("pin.fill")
            color: row.gold
            font.pixelSize: 10
        }
        ToolButton {
            objectName: "rowMenuButton"
            visible: row.hovered || row.isActive
            text: "…"
            implicitWidth: 24
            implicitHeight: 24
            onClicked: row.menuRequested()
        }
    }
    onClicked: row.opened()
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: row.menuRequested()
    }
}
