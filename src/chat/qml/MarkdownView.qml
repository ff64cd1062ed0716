import QtQuick
import Tovimble

// Markdown shown block by block: a change redraws only the blocks that
// changed, so a long reply streams without its whole text being parsed and
// laid out again on every update. Blocks outside the visible band (in this
// view's coordinates, with a screen of margin) keep their place but are
// not drawn, so a long reply does not fill the scene graph. Fenced code
// gets a box of its own that scrolls sideways instead of running past the
// bubble, with a copy button.
Column {
    id: view

    // Straight into the block model: a reply's whole text never becomes a
    // script string of this view on each streamed update.
    property alias text: ownBlocks.text
    // Blocks kept by someone else (a message list's reply); `text` is
    // not used then.
    property MarkdownBlockModel blocks: null
    property color textColor: "#1d1d1f"
    property int pixelSize: 14
    // The part of this view that is on screen; everything when unknown.
    property real visibleTop: -Infinity
    property real visibleBottom: Infinity

    // The band drawn, moved in steps of a screen so that scrolling (and a
    // list following a growing reply) re-checks the blocks rarely.
    readonly property real bandStep: 800
    readonly property real drawnTop: Number.isFinite(visibleTop)
                                     ? (Math.floor(visibleTop / bandStep) - 1) * bandStep : -Infinity
    readonly property real drawnBottom: Number.isFinite(visibleBottom)
                                        ? (Math.ceil(visibleBottom / bandStep) + 1) * bandStep : Infinity

    spacing: 8

    MarkdownBlockModel { id: ownBlocks }

    Repeater {
        model: view.blocks ? view.blocks : ownBlocks
        delegate: Item {
            id: slot
            required property string block
            required property bool isCode
            required property string code
            required property string language
            // Drawn only inside the band. A hidden block is still laid out
            // at the view's width, so its place is always its real height:
            // a kept height goes stale when the width changes while it is
            // hidden, and the list then miscounts where its end is.
            // Showing a block can change its height (a text lays itself out
            // again), which moves it: the check runs once the layout has
            // settled instead of inside the change that caused it.
            property bool drawn: true
            function checkBand() {
                // A block removed before its check ran has no view any more.
                if (!view)
                    return
                drawn = y + height >= view.drawnTop && y <= view.drawnBottom
            }
            onYChanged: Qt.callLater(checkBand)
            onHeightChanged: Qt.callLater(checkBand)
            Connections {
                target: view
                function onDrawnTopChanged() { Qt.callLater(slot.checkBand) }
                function onDrawnBottomChanged() { Qt.callLater(slot.checkBand) }
            }
            Component.onCompleted: checkBand()
            width: view.width
            height: blockLoader.height
            Loader {
                id: blockLoader
                width: view.width
                visible: slot.drawn
                sourceComponent: slot.isCode ? codeBlock : textBlock
            }

            Component {
                id: textBlock
                TextEdit {
                    objectName: "replyText"
                    // Given through TextLayout, in one layout pass.
                    readonly property string markdown: slot.block
                    onMarkdownChanged: TextLayout.setMarkdown(textDocument, markdown)
                    Component.onCompleted: TextLayout.setMarkdown(textDocument, markdown)
                    width: view.width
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
                    code: slot.code
                    language: slot.language
                    pixelSize: view.pixelSize - 1
                }
            }
        }
    }
}
