import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A Files window: the guest's file tree on the left (the desktop's tree,
// which the agent's file tools refresh after each change) and the preview
// of the file the person clicked. Opening folders and choosing a file is
// all it does; it changes no file.
Rectangle {
    id: root

    required property VMState vmState
    // The file shown in the preview column; none when empty.
    property string selectedPath: ""
    // Open folders by path: kept across refreshes of the tree.
    property var expandedPaths: ({})
    readonly property color secondary: WorkspacePalette.secondaryText

    color: WorkspacePalette.windowBackground

    SplitView {
        anchors.fill: parent

        ColumnLayout {
            SplitView.minimumWidth: 180
            SplitView.preferredWidth: 200
            SplitView.maximumWidth: 260
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 8
                Label {
                    text: "Files"
                    font.pixelSize: 14
                    font.bold: true
                    color: WorkspacePalette.text
                }
                Item { Layout.fillWidth: true }
                ToolButton {
                    objectName: "filesRefresh"
                    flat: true
                    contentItem: Label { text: SymbolGlyphs.glyph("arrow.clockwise"); font.pixelSize: 11; color: WorkspacePalette.text }
                    ToolTip.visible: hovered
                    ToolTip.text: "Refresh"
                    onClicked: root.vmState.scheduleFileTreeRefresh()
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }

            ScrollView {
                id: treeScroll
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                visible: root.vmState.fileTreeNodes.length > 0
                Column {
                    objectName: "filesTree"
                    width: treeScroll.availableWidth
                    topPadding: 4
                    bottomPadding: 4
                    Repeater {
                        model: root.vmState.fileTreeNodes
                        delegate: FileNodeView {
                            required property var modelData
                            node: modelData
                            depth: 0
                            selectedPath: root.selectedPath
                            expandedPaths: root.expandedPaths
                            selected: (path) => root.selectedPath = path
                            loadChildren: (path) => root.vmState.scheduleFolderLoad(path)
                        }
                    }
                }
            }
            Label {
                objectName: "filesEmpty"
                visible: root.vmState.fileTreeNodes.length === 0
                Layout.fillWidth: true
                Layout.topMargin: 20
                Layout.fillHeight: true
                verticalAlignment: Text.AlignTop
                horizontalAlignment: Text.AlignHCenter
                text: "No files yet"
                font.pixelSize: 11
                color: root.secondary
            }
        }

        Item {
            SplitView.fillWidth: true
            Loader {
                anchors.fill: parent
                active: root.selectedPath !== ""
                // A new selection builds a fresh preview.
                sourceComponent: root.selectedPath !== "" ? previewComponent : null
            }
            FilePreviewPlaceholder {
                objectName: "filesPlaceholder"
                anchors.fill: parent
                textColor: WorkspacePalette.secondaryText
                visible: root.selectedPath === ""
                systemImage: "doc.text.magnifyingglass"
                title: "Select a file to preview"
            }
        }
    }

    Component {
        id: previewComponent
        FilePreviewView {
            vmState: root.vmState
            vmPath: root.selectedPath
            thumbnail: false
            maxDimension: 1600
            showsHeader: true
        }
    }
}
