import QtQuick
import QtQuick.Controls
import Tovimble

// A pane's notice for a file it could not open: a symbol, what failed and
// the file's name, shortened in the middle on one line.
Item {
    id: notice
    objectName: "previewFailureNotice"

    property string systemImage: "exclamationmark.triangle"
    property string message
    property string fileName
    property color textColor: "#1d1d1f"
    property color detailColor: "#6b6b6b"

    Column {
        anchors.centerIn: parent
        width: parent.width
        spacing: 10
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: SymbolGlyphs.glyph(notice.systemImage)
            font.pixelSize: 36
            color: notice.detailColor
            opacity: 0.5
        }
        Label {
            objectName: "failureMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            text: notice.message
            font.pixelSize: 13
            font.weight: Font.Medium
            color: notice.textColor
        }
        Label {
            objectName: "failureFileName"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width - 48)
            text: notice.fileName
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font.pixelSize: 11
            color: notice.detailColor
        }
    }
}
