import QtQuick
import QtQuick.Controls
import Tovimble

// A Markdown file rendered, or as its source, with a button in the top
// trailing corner that switches between the two. Both forms are lists that
// build only what is on screen, so a long document opens at once.
Item {
    id: pane
    objectName: "markdownPreviewPane"

    property string attributed
    property string raw
    property bool showingRaw: false

    MarkdownBlockModel {
        id: blocks
        text: pane.attributed
    }
    TextLineModel {
        id: rawLines
        text: pane.showingRaw ? pane.raw : ""
    }

    Rectangle {
        anchors.fill: parent
        color: "#FFFFFF"
    }

    ListView {
        id: rendered
        objectName: "markdownRendered"
        visible: !pane.showingRaw
        anchors.fill: parent
        clip: true
        model: blocks
        spacing: 8
        boundsBehavior: Flickable.StopAtBounds
        header: Item { width: 1; height: 20 }
        footer: Item { width: 1; height: 20 }
        delegate: Loader {
            id: slot
            required property string block
            required property bool isCode
            required property string code
            required property string language
            x: 20
            // Not its width: a Loader given one reads its text's implicit
            // width, and a TextEdit asked that once lays its document out
            // twice more (at no width, then at its own) on every change.
            readonly property real blockWidth: rendered.width - 40
            sourceComponent: slot.isCode ? codeBlock : textBlock
            Component {
                id: textBlock
                TextEdit {
                    objectName: "markdownBlock"
                    // Given through TextLayout, in one layout pass.
                    readonly property string markdown: slot.block ?? ""
                    onMarkdownChanged: TextLayout.setMarkdown(textDocument, markdown)
                    Component.onCompleted: TextLayout.setMarkdown(textDocument, markdown)
                    width: slot.blockWidth
                    textFormat: TextEdit.MarkdownText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 14
                    color: "#1d1d1f"
                    onLinkActivated: (link) => Qt.openUrlExternally(link)
                    // Its tables' borders, one picture under the text.
                    TableGrid {
                        z: -1
                        x: parent.leftPadding
                        y: parent.topPadding
                        width: parent.width - parent.leftPadding - parent.rightPadding
                        height: parent.height - parent.topPadding - parent.bottomPadding
                        document: parent.textDocument
                    }
                }
            }
            Component {
                id: codeBlock
                CodeBlockView {
                    width: slot.blockWidth
                    code: slot.code ?? ""
                    language: slot.language ?? ""
                    pixelSize: 13
                }
            }
        }
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    }

    ListView {
        id: source
        objectName: "markdownRaw"
        visible: pane.showingRaw
        anchors.fill: parent
        clip: true
        model: rawLines
        boundsBehavior: Flickable.StopAtBounds
        header: Item { width: 1; height: 20 }
        footer: Item { width: 1; height: 20 }
        delegate: TextEdit {
            required property string line
            x: 20
            width: source.width - 40
            text: line.length > 0 ? line : " "
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            font.family: "monospace"
            font.pixelSize: 13
            color: "#1d1d1f"
        }
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    }

    // The title names the form the button switches to.
    Button {
        id: modeButton
        objectName: "markdownModeButton"
        anchors { top: parent.top; right: parent.right; margins: 10 }
        flat: true
        padding: 0
        text: pane.showingRaw ? "Rendered" : "Raw"
        contentItem: Label {
            text: SymbolGlyphs.glyph(pane.showingRaw ? "doc.richtext" : "chevron.left.forwardslash.chevron.right")
                  + "  " + modeButton.text
            font.pixelSize: 10
            font.weight: Font.DemiBold
            color: "#1d1d1f"
            leftPadding: 10
            rightPadding: 10
            topPadding: 5
            bottomPadding: 5
        }
        background: Rectangle {
            radius: height / 2
            color: Qt.rgba(1, 1, 1, 0.85)
            border.color: Qt.rgba(0, 0, 0, 0.08)
        }
        onClicked: pane.showingRaw = !pane.showingRaw
    }
}
