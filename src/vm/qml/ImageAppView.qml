import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A Preview window: the gallery's images as thumbnails on the left (the
// images of the workspace's Images folder and of /root/images, which the
// image tools add to), and the full preview of the one the person clicked.
// Thumbnails come from the image app's provider, decoded off the GUI
// thread; a file that is not an image shows a document symbol.
WorkspaceWindow {
    id: root

    required property VMImageApp imageApp
    property VMState vmState: imageApp ? imageApp.vmState : null
    // The image shown in the preview column; none when empty.
    property string selectedPath: ""
    readonly property color secondary: WorkspacePalette.secondaryText
    readonly property color accent: "#8B5CF6"

    GalleryThumbnailSource {
        imageApp: root.imageApp
    }

    Component.onCompleted: if (imageApp) imageApp.scheduleGalleryRefresh()

    SplitView {
        anchors.fill: parent

        GridView {
            id: grid
            objectName: "galleryGrid"
            SplitView.minimumWidth: 220
            SplitView.preferredWidth: 320
            clip: true
            leftMargin: 12
            rightMargin: 12
            topMargin: 12
            bottomMargin: 12
            // As many columns of at least 140 points as fit, sharing the width.
            readonly property int columns: Math.max(1, Math.floor((width - leftMargin - rightMargin) / 140))
            cellWidth: Math.floor((width - leftMargin - rightMargin) / columns)
            cellHeight: 130
            model: root.imageApp ? root.imageApp.gallery : null
            ScrollBar.vertical: ScrollBar {}

            // An empty column says where pictures come from.
            Column {
                objectName: "galleryEmpty"
                parent: grid
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 6
                visible: grid.count === 0
                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "No images yet"
                    color: WorkspacePalette.text
                    font.pixelSize: 13
                }
                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: "Pictures in the workspace's Images folder and in /root/images show here, with those the agent makes."
                    color: root.secondary
                    font.pixelSize: 11
                }
            }

            delegate: Item {
                id: cell
                required property string path
                required property string name
                required property string thumbnailID
                readonly property bool isSelected: root.selectedPath === path
                objectName: "galleryCell"
                width: grid.cellWidth
                height: grid.cellHeight

                Rectangle {
                    anchors.centerIn: parent
                    width: 132
                    height: 122
                    radius: 10
                    color: cell.isSelected ? Qt.rgba(0x8B / 255, 0x5C / 255, 0xF6 / 255, 0.08) : "transparent"

                    Column {
                        anchors.centerIn: parent
                        spacing: 4

                        Rectangle {
                            width: 124
                            height: 90
                            radius: 8
                            color: Qt.rgba(0.56, 0.56, 0.58, 0.08)
                            clip: true

                            Image {
                                id: thumbnail
                                objectName: "galleryThumbnail"
                                anchors.fill: parent
                                fillMode: Image.PreserveAspectCrop
                                asynchronous: true
                                source: "image://gallerythumbnail/" + cell.thumbnailID
                                visible: status === Image.Ready
                            }
                            Label {
                                objectName: "galleryThumbnailFailed"
                                anchors.centerIn: parent
                                visible: thumbnail.status === Image.Error
                                text: SymbolGlyphs.glyph("doc")
                                font.pixelSize: 22
                                color: root.secondary
                                opacity: 0.5
                            }
                            BusyIndicator {
                                anchors.centerIn: parent
                                visible: thumbnail.status === Image.Loading
                                running: visible
                                scale: 0.55
                            }
                            Rectangle {
                                anchors.fill: parent
                                radius: 8
                                color: "transparent"
                                border.width: 2
                                border.color: cell.isSelected ? root.accent : "transparent"
                            }
                        }
                        Label {
                            width: 124
                            horizontalAlignment: Text.AlignHCenter
                            text: cell.name
                            elide: Text.ElideMiddle
                            font.pixelSize: 10
                            color: root.secondary
                        }
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: root.selectedPath = cell.path
                }
            }
        }

        Item {
            SplitView.fillWidth: true
            SplitView.minimumWidth: 280
            Loader {
                anchors.fill: parent
                active: root.selectedPath !== ""
                sourceComponent: root.selectedPath !== "" ? previewComponent : null
            }
            FilePreviewPlaceholder {
                objectName: "galleryPlaceholder"
                anchors.fill: parent
                visible: root.selectedPath === ""
                systemImage: "eye"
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
