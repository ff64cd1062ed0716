import QtQuick
import QtQuick.Controls
import Tovimble

// One file shown in the pane that suits it: a host file (hostPath) or a
// path in the workspace (vmPath), with an optional one-line header, a
// loading state and an error state. Screens set one of the two paths; an
// empty source shows nothing but the loading view, so screens show
// FilePreviewPlaceholder where no file is chosen. Each pane is loaded on
// its own, so a pane whose module is missing fails alone.
Item {
    id: view
    objectName: "filePreviewView"

    property VMState vmState: null
    property string hostPath: ""
    property string vmPath: ""
    property bool thumbnail: false
    property real maxDimension: 1600
    property bool showsHeader: true
    readonly property FilePreviewViewModel model: previewModel
    // The pane on show; null while loading or failed.
    readonly property Item pane: paneLoader.item

    FilePreviewViewModel {
        id: previewModel
        vmState: view.vmState
        thumbnail: view.thumbnail
        maxDimension: view.maxDimension
        onStateChanged: view.showPayload()
    }

    function showSource() {
        if (view.vmPath !== "")
            previewModel.showVMFile(view.vmPath)
        else if (view.hostPath !== "")
            previewModel.showHostFile(view.hostPath)
        else
            previewModel.clear()
    }
    onHostPathChanged: showSource()
    onVmPathChanged: showSource()
    Component.onCompleted: showSource()

    readonly property var paneFiles: ({
        "image": "ImagePreviewPane.qml",
        "pdf": "PDFPreviewPane.qml",
        "markdown": "MarkdownPreviewPane.qml",
        "text": "TextPreviewPane.qml",
        "video": "VideoPreviewPane.qml",
        "audio": "AudioPreviewPane.qml",
        "model3D": "Model3DPreviewPane.qml",
        "archive": "ArchivePreviewPane.qml",
        "hexDump": "HexDumpPreviewPane.qml"
    })

    // Every new payload gets a fresh pane, in its initial state.
    function showPayload() {
        const kind = previewModel.payloadCase
        if (kind === "" || previewModel.loadError !== "") {
            paneLoader.source = ""
            return
        }
        let properties = {}
        switch (kind) {
        case "image":
            properties = { image: previewModel.image, pixelSize: previewModel.pixelSize, zoom: 1.0, lastZoom: 1.0 }
            break
        case "markdown":
            properties = { attributed: previewModel.attributed, raw: previewModel.raw }
            break
        case "text":
            properties = { text: previewModel.text, language: previewModel.language }
            break
        case "archive":
            properties = { name: previewModel.archiveName, size: previewModel.archiveSize,
                           sizeText: previewModel.byteCountText(previewModel.archiveSize) }
            break
        case "hexDump":
            properties = { dump: previewModel.dump }
            break
        default:
            properties = { url: previewModel.fileUrl }
        }
        paneLoader.source = ""
        paneLoader.setSource("qrc:/Tovimble/" + paneFiles[kind], properties)
    }

    Column {
        anchors.fill: parent

        Rectangle {
            id: header
            objectName: "previewHeader"
            visible: view.showsHeader
            width: parent.width
            height: visible ? 28 : 0
            color: "#F4F2EE"
            Row {
                anchors { left: parent.left; right: indicator.left; leftMargin: 10; rightMargin: 8; verticalCenter: parent.verticalCenter }
                spacing: 8
                Label {
                    objectName: "headerSymbol"
                    property string symbolName: previewModel.loadError !== "" ? "doc" : previewModel.headerSymbol
                    anchors.verticalCenter: parent.verticalCenter
                    text: SymbolGlyphs.glyph(symbolName)
                    font.pixelSize: 12
                    color: "#6b6b6b"
                }
                Label {
                    objectName: "headerName"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, parent.width - 30)
                    text: previewModel.displayName
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: "#1d1d1f"
                }
            }
            BusyIndicator {
                id: indicator
                objectName: "headerProgress"
                anchors { right: parent.right; rightMargin: 6; verticalCenter: parent.verticalCenter }
                visible: previewModel.isLoading
                running: visible
                width: 20
                height: 20
            }
        }
        Rectangle {
            visible: view.showsHeader
            width: parent.width
            height: visible ? 1 : 0
            color: Qt.rgba(0, 0, 0, 0.1)
        }

        Item {
            id: content
            width: parent.width
            height: parent.height - (view.showsHeader ? header.height + 1 : 0)

            Loader {
                id: paneLoader
                objectName: "paneLoader"
                anchors.fill: parent
                visible: status === Loader.Ready
            }

            // Loading: nothing loaded and no error yet.
            Column {
                objectName: "loadingView"
                anchors.centerIn: parent
                visible: previewModel.loadError === "" && previewModel.payloadCase === ""
                spacing: 10
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    running: parent.visible
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Loading preview\u2026"
                    font.pixelSize: 11
                    color: "#6b6b6b"
                }
            }

            // A pane that could not be made is an error too.
            Column {
                objectName: "errorView"
                anchors.centerIn: parent
                width: parent.width
                visible: previewModel.loadError !== "" || paneLoader.status === Loader.Error
                spacing: 10
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: SymbolGlyphs.glyph("exclamationmark.triangle.fill")
                    font.pixelSize: 28
                    color: "orange"
                    opacity: 0.8
                }
                Label {
                    objectName: "errorMessage"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: previewModel.loadError !== "" ? previewModel.loadError
                                                        : "This file cannot be previewed here."
                    font.pixelSize: 11
                    color: "#6b6b6b"
                }
            }
        }
    }
}
