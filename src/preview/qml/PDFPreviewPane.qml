import QtQuick
import QtQuick.Controls
import Tovimble

// A PDF file: every page in one vertical scroll, scaled to the pane's
// width, drawn off the GUI thread as it comes on screen; a notice when the
// file is no PDF or has no pages.
Rectangle {
    id: pane
    objectName: "pdfPreviewPane"
    color: "#E9E7E3"

    property url url
    readonly property bool ready: pdf.status === "ready"
    readonly property bool loadFailed: pdf.status === "failed"
    readonly property alias document: pdf
    readonly property string fileName: {
        const path = decodeURIComponent(pane.url.toString())
        return path.substring(path.lastIndexOf("/") + 1)
    }

    PdfPreviewDocument {
        id: pdf
        source: pane.url
    }

    ListView {
        id: pages
        objectName: "pdfPages"
        anchors.fill: parent
        visible: pane.ready
        clip: true
        model: pane.ready ? pdf.pageCount : 0
        spacing: 12
        boundsBehavior: Flickable.StopAtBounds
        header: Item { width: 1; height: 12 }
        footer: Item { width: 1; height: 12 }
        delegate: Rectangle {
            required property int index
            readonly property size points: pdf.pagePointSize(index)
            x: 12
            width: pages.width - 24
            height: points.width > 0 ? width * points.height / points.width : width
            color: "white"
            border.color: Qt.rgba(0, 0, 0, 0.12)
            PdfPageItem {
                objectName: "pdfPage"
                anchors.fill: parent
                document: pdf
                page: parent.index
            }
        }
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    }

    PreviewFailureNotice {
        anchors.fill: parent
        visible: pane.loadFailed
        systemImage: "doc.richtext"
        message: "Could not open PDF"
        fileName: pane.fileName
    }
    BusyIndicator {
        objectName: "pdfProgress"
        anchors.centerIn: parent
        visible: !pane.loadFailed && !pane.ready
        running: visible
    }
}
