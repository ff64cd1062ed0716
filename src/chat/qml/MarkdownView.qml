import QtQuick
import Tovimble

// Markdown shown block by block: a change redraws only the blocks that
// changed, so a long reply streams without its whole text being parsed and
// laid out again on every update.
Column {
    id: view

    property string text
    property color textColor: "#1d1d1f"
    property int pixelSize: 14

    spacing: 8

    Repeater {
        model: MarkdownBlockModel { text: view.text }
        delegate: TextEdit {
            required property string block
            objectName: "replyText"
            width: view.width
            text: block
            textFormat: TextEdit.MarkdownText
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            font.pixelSize: view.pixelSize
            color: view.textColor
        }
    }
}
