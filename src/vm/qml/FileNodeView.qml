import QtQuick
import QtQuick.Controls
import Tovimble

// One entry of a guest file tree (the Files window's, the code editor's
// explorer) and, while it is an open folder, the entries below it one
// level deeper. A click on a folder opens or closes it; a click on a file
// hands its path to `selected`. Open folders are remembered by path in
// `expandedPaths`, which the tree's owner keeps, so a refreshed tree
// reopens them. An open folder whose entries the tree has not listed yet
// (deeper than the tree's refresh goes) hands its path to `loadChildren`.
Column {
    id: row

    // {path, name, isDirectory, children}
    required property var node
    property int depth: 0
    // Called with the file's guest path; handed down to every row below.
    property var selected: null
    // Called with an open folder's path while its entries are not listed;
    // handed down too.
    property var loadChildren: null
    // The file marked as chosen; none when empty.
    property string selectedPath: ""
    // path → true for open folders; shared by every row of one tree.
    property var expandedPaths: ({})
    property bool isExpanded: expandedPaths[node.path] === true
    property color folderColor: WorkspacePalette.folder
    property int indentStep: 16
    property int leadingInset: 8
    property int nameSize: 12

    readonly property color secondary: WorkspacePalette.secondaryText

    // The symbol of a file by its lower-cased extension.
    function fileSymbol(name) {
        const dot = name.lastIndexOf(".")
        const ext = dot > 0 ? name.substring(dot + 1).toLowerCase() : ""
        switch (ext) {
        case "swift": return "swift"
        case "js": case "ts": return "curlybraces"
        case "json": return "curlybraces.square"
        case "md": case "txt": return "doc.text"
        case "html": case "css": return "globe"
        case "py": return "chevron.left.forwardslash.chevron.right"
        default: return "doc"
        }
    }

    function loadIfUnlisted() {
        if (row.isExpanded && row.node.isDirectory && row.node.childrenLoaded === false && row.loadChildren)
            row.loadChildren(row.node.path)
    }
    onIsExpandedChanged: loadIfUnlisted()
    Component.onCompleted: loadIfUnlisted()

    // A click: a folder opens or closes, a file is chosen.
    function activate() {
        if (row.node.isDirectory) {
            row.isExpanded = !row.isExpanded
            row.expandedPaths[row.node.path] = row.isExpanded
        } else if (row.selected) {
            row.selected(row.node.path)
        }
    }

    width: parent ? parent.width : implicitWidth

    Rectangle {
        objectName: "fileNodeRow"
        width: row.width
        height: rowLine.implicitHeight + 6
        color: !row.node.isDirectory && row.selectedPath === row.node.path
               ? WorkspacePalette.selection : "transparent"

        Row {
            id: rowLine
            x: row.depth * row.indentStep + row.leadingInset
            y: 3
            width: parent.width - x
            spacing: 4

            Label {
                width: 12
                text: row.node.isDirectory
                      ? SymbolGlyphs.glyph(row.isExpanded ? "chevron.down" : "chevron.right") : ""
                font.pixelSize: 9
                color: row.secondary
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                objectName: "fileNodeSymbol"
                text: SymbolGlyphs.glyph(row.node.isDirectory ? "folder.fill" : row.fileSymbol(row.node.name))
                font.pixelSize: row.nameSize - 1
                color: row.node.isDirectory ? row.folderColor : row.secondary
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                objectName: "fileNodeName"
                width: rowLine.width - 36
                text: row.node.name
                color: WorkspacePalette.text
                font.pixelSize: row.nameSize
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }

        MouseArea {
            anchors.fill: parent
            onClicked: row.activate()
        }
    }

    // Rows below load only while the folder is open; a row of this type
    // inside its own file comes through a Loader.
    Repeater {
        model: row.isExpanded && row.node.children ? row.node.children : []
        delegate: Loader {
            required property var modelData
            width: row.width
            Component.onCompleted: setSource("FileNodeView.qml", {
                node: modelData, depth: row.depth + 1, selected: row.selected, loadChildren: row.loadChildren,
                selectedPath: Qt.binding(() => row.selectedPath), expandedPaths: row.expandedPaths,
                folderColor: row.folderColor, indentStep: row.indentStep, leadingInset: row.leadingInset,
                nameSize: row.nameSize
            })
        }
    }
}
