import QtQuick
import QtQuick.Controls
import Tovimble

// One entry of the code editor's explorer and, while it is an open folder,
// the entries below it one level deeper. A click on a folder opens or
// closes it; a click on a file hands its path to `selected`. The row keeps
// only whether it is open.
Column {
    id: row

    // {path, name, isDirectory, children}
    required property var node
    property int depth: 0
    // Called with the file's guest path; handed down to every row below.
    property var selected: null
    property bool isExpanded: false

    readonly property color folderColor: "#7F77DD"
    readonly property color secondary: "#8E8E93"

    width: parent ? parent.width : implicitWidth

    Item {
        objectName: "fileNodeRow"
        width: row.width
        height: rowLine.implicitHeight + 4

        Row {
            id: rowLine
            x: row.depth * 14 + 6
            y: 2
            width: parent.width - x
            spacing: 4

            Label {
                width: 10
                text: row.node.isDirectory
                      ? SymbolGlyphs.glyph(row.isExpanded ? "chevron.down" : "chevron.right") : ""
                font.pixelSize: 8
                color: row.secondary
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: SymbolGlyphs.glyph(row.node.isDirectory ? "folder.fill" : "doc.text")
                font.pixelSize: 10
                color: row.node.isDirectory ? row.folderColor : row.secondary
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                objectName: "fileNodeName"
                width: rowLine.width - 32
                text: row.node.name
                font.pixelSize: 11
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }

        MouseArea {
            anchors.fill: parent
            onClicked: {
                if (row.node.isDirectory)
                    row.isExpanded = !row.isExpanded
                else if (row.selected)
                    row.selected(row.node.path)
            }
        }
    }

    // Rows below load only while the folder is open; a row of this type
    // inside its own file comes through a Loader.
    Repeater {
        model: row.isExpanded && row.node.children ? row.node.children : []
        delegate: Loader {
            required property var modelData
            width: row.width
            Component.onCompleted: setSource("IDEFileNodeView.qml",
                                             { node: modelData, depth: row.depth + 1, selected: row.selected })
        }
    }
}
