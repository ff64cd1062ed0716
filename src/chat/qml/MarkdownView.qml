import QtQuick
import Tovimble

// Markdown shown block by block: a change redraws only the blocks that
// changed, so a long reply streams without its whole text being parsed and
// laid out again on every update. Fenced code gets a box of its own that
// scrolls sideways instead of running past the bubble, with a copy button.
Column {
    id: view

    property string text
    property color textColor: "#1d1d1f"
    property int pixelSize: 14

    spacing: 8

    Repeater {
        model: MarkdownBlockModel { text: view.text }
        delegate: Loader {
            id: blockLoader
            required property string block
            required property bool isCode
            required property string code
            required property string language
            width: view.width
            sourceComponent: isCode ? codeBlock : textBlock

            Component {
                id: textBlock
                TextEdit {
                    objectName: "replyText"
                    width: view.width
                    text: blockLoader.block
                    textFormat: TextEdit.MarkdownText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    font.pixelSize: view.pixelSize
                    color: view.textColor
                }
            }
            Component {
                id: codeBlock
                CodeBlockView {
                    width: view.width
                    code: blockLoader.code
                    language: blockLoader.language
                    pixelSize: view.pixelSize - 1
                }
            }
        }
    }
}
