import QtQuick
import QtQuick.Controls
import Tovimble

// A plain-text or source file: monospaced, numbered lines, not wrapped,
// with the language's badge and the line count above when the file has a
// language. Only the rows on screen are built, so a megabyte of short
// lines scrolls as lightly as ten. Each line's text can be selected.
Item {
    id: pane
    objectName: "textPreviewPane"

    property string text
    property string language

    readonly property alias lineCount: lines.lineCount
    readonly property alias gutterWidth: lines.gutterWidth

    TextLineModel {
        id: lines
        text: pane.text
    }
    FontMetrics {
        id: textMetrics
        font.family: "monospace"
        font.pixelSize: 12
    }
    // Number and line share one row height, so each number stays level
    // with its line.
    readonly property real rowHeight: Math.ceil(textMetrics.height) + 2

    Rectangle {
        id: header
        objectName: "textHeader"
        visible: pane.language !== ""
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: visible ? 30 : 0
        color: Qt.rgba(0.957, 0.949, 0.933, 0.5)
        Rectangle {
            anchors { left: parent.left; leftMargin: 12; verticalCenter: parent.verticalCenter }
            width: badge.implicitWidth + 14
            height: badge.implicitHeight + 4
            radius: height / 2
            color: Qt.rgba(0.42, 0.42, 0.42, 0.12)
            Label {
                id: badge
                objectName: "languageBadge"
                anchors.centerIn: parent
                text: pane.language.toUpperCase()
                font.pixelSize: 9
                font.bold: true
                color: "#6b6b6b"
            }
        }
        Label {
            objectName: "lineCountLabel"
            anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
            text: lines.lineCount + " lines"
            font.pixelSize: 10
            color: "#6b6b6b"
        }
        Rectangle {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: 1
            color: Qt.rgba(0, 0, 0, 0.1)
        }
    }

    Rectangle {
        anchors { left: parent.left; right: parent.right; top: header.bottom; bottom: parent.bottom }
        color: "#FFFFFF"
        ListView {
            id: list
            objectName: "textLines"
            anchors.fill: parent
            clip: true
            model: lines
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.HorizontalAndVerticalFlick
            readonly property real textX: lines.gutterWidth + 8 + 10
            contentWidth: Math.max(width, textX + lines.longestShownLine * textMetrics.advanceWidth("M") + 40)
            header: Item { width: 1; height: 10 }
            footer: Item { width: 1; height: 10 }
            // The gutter's tint runs the whole height, behind the rows.
            Rectangle {
                parent: list
                z: -1
                x: -list.contentX
                width: lines.gutterWidth + 8
                height: list.height
                color: Qt.rgba(0.42, 0.42, 0.42, 0.04)
            }
            delegate: Item {
                id: row
                required property int lineNumber
                required property string line
                width: list.contentWidth
                height: pane.rowHeight
                Label {
                    objectName: "lineNumber"
                    width: lines.gutterWidth
                    height: parent.height
                    horizontalAlignment: Text.AlignRight
                    verticalAlignment: Text.AlignVCenter
                    text: row.lineNumber
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: Qt.rgba(0.42, 0.42, 0.42, 0.55)
                }
                TextEdit {
                    objectName: "lineText"
                    x: list.textX
                    height: parent.height
                    verticalAlignment: TextEdit.AlignVCenter
                    text: row.line.length > 0 ? row.line : " "
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.NoWrap
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: "#1d1d1f"
                }
            }
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }
        }
    }
}
