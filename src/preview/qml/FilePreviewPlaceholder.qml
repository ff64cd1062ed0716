import QtQuick
import QtQuick.Controls
import Tovimble

// What a screen shows where no file is chosen, or a pane shows for a file
// it cannot show: a large symbol over a short title.
Item {
    id: placeholder
    objectName: "filePreviewPlaceholder"

    property string systemImage: "eye"
    property string title: "Select a file to preview"
    // A second, smaller line (a file name); none when empty.
    property string detail: ""
    property color textColor: "#6b6b6b"

    Column {
        anchors.centerIn: parent
        width: parent.width
        spacing: 10
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: SymbolGlyphs.glyph(placeholder.systemImage)
            font.pixelSize: 38
            color: placeholder.textColor
            opacity: 0.45
        }
        Label {
            objectName: "placeholderTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width - 48)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: placeholder.title
            font.pixelSize: 12
            color: placeholder.textColor
        }
        Label {
            objectName: "placeholderDetail"
            visible: placeholder.detail !== ""
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width - 48)
            text: placeholder.detail
            elide: Text.ElideMiddle
            font.pixelSize: 11
            color: placeholder.textColor
            opacity: 0.8
        }
    }
}
