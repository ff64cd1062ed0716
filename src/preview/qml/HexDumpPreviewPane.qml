import QtQuick
import QtQuick.Controls
import Tovimble

// The fallback for a file of no known kind: the loader's hex dump of its
// first bytes, under a header that says so. Lines are not wrapped.
Item {
    id: pane
    objectName: "hexDumpPreviewPane"

    property string dump

    Rectangle {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: headerRow.implicitHeight + 12
        color: Qt.rgba(0.957, 0.949, 0.933, 0.5)
        Row {
            id: headerRow
            anchors { left: parent.left; leftMargin: 12; verticalCenter: parent.verticalCenter }
            spacing: 8
            Label {
                text: SymbolGlyphs.glyph("doc.text.below.ecg")
                font.pixelSize: 11
                color: "#6b6b6b"
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                objectName: "hexDumpTitle"
                text: "Hex dump (binary file fallback)"
                font.pixelSize: 10
                font.weight: Font.Medium
                color: "#6b6b6b"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    Rectangle {
        id: divider
        anchors { left: parent.left; right: parent.right; top: header.bottom }
        height: 1
        color: Qt.rgba(0, 0, 0, 0.1)
    }
    Rectangle {
        anchors { left: parent.left; right: parent.right; top: divider.bottom; bottom: parent.bottom }
        color: "#FFFFFF"
        Flickable {
            id: scroller
            objectName: "hexDumpScroller"
            anchors.fill: parent
            clip: true
            contentWidth: Math.max(width, dumpText.implicitWidth + 28)
            contentHeight: dumpText.implicitHeight + 28
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }
            TextEdit {
                id: dumpText
                objectName: "hexDumpText"
                x: 14
                y: 14
                text: pane.dump
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.NoWrap
                font.family: "monospace"
                font.pixelSize: 11
                color: Qt.rgba(0.114, 0.114, 0.122, 0.85)
            }
        }
    }
}
