import QtQuick
import Tovimble

// Markdown shown block by block: a change redraws only the blocks that
// changed, so a long reply streams without its whole text being parsed and
// laid out again on every update. Blocks outside the visible band (in this
// view's coordinates, with a screen of margin) keep their place but are
// not drawn, so a long reply does not fill the scene graph.
Column {
    id: view

    property string text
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

    Repeater {
        model: MarkdownBlockModel { text: view.text }
        delegate: Item {
            id: slot
            required property string block
            width: view.width
            height: blockText.height
            TextEdit {
                id: blockText
                objectName: "replyText"
                width: view.width
                visible: slot.y + slot.height >= view.drawnTop && slot.y <= view.drawnBottom
                text: slot.block
                textFormat: TextEdit.MarkdownText
                readOnly: true
                selectByMouse: true
                wrapMode: Text.Wrap
                font.pixelSize: view.pixelSize
                color: view.textColor
            }
        }
    }
}
