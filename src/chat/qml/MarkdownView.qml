import QtQuick
import Tovimble

// Markdown shown block by block: a change redraws only the blocks that
// changed, so a long reply streams without its whole text being parsed and
// laid out again on every update. Only the blocks near the visible band (in
// this view's coordinates, with a screen of margin) are built; the others
// keep a place of the height they had when last built at this width, or of
// a height guessed from their lines until then. So a reply of any length
// costs what is on screen, when opened and on every frame. Fenced code gets
// a box of its own that scrolls sideways instead of running past the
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

    // Guesses of a block's height before it is built: its lines at the
    // view's font (a table's rows in their cells).
    FontMetrics {
        id: metrics
        font.pixelSize: view.pixelSize
    }
    readonly property real lineHeight: Math.ceil(metrics.height)
    readonly property real charsPerLine: Math.max(8, Math.floor(width / Math.max(1, metrics.averageCharacterWidth)))

    // A built block whose height is not what its place had before it was
    // built moved what follows it; `above` says it lies wholly above the
    // visible band, where the list keeps the screen still by moving along.
    signal blockResized(real delta, bool above)

    // Which blocks are built, checked once the blocks have their places:
    // a new block sits at the top until the column places it, and building
    // a block can change its height, which moves the ones after it. So the
    // check runs after the change that caused it, once for all of them.
    // The blocks lie in order down the column, so the band's first and
    // last are found by halving, and only the blocks whose state can
    // change are touched: those of the band before and now, and those
    // added since. Every other block keeps the state of a block outside
    // the band; a check that walked all blocks made each streamed step
    // cost in proportion to the reply.
    property int bandFirst: 0
    property int bandLast: -1
    property int addedFrom: 0
    property bool checkAll: true
    function checkBandsLater() { Qt.callLater(view.checkBands) }
    function checkBands() {
        forceLayout()
        const count = blockRepeater.count
        const check = (slot, drawn) => {
            if ((drawn || builtWhole) && !slot.built)
                slot.placeBefore = slot.height
            slot.built = drawn || builtWhole || slot.builtAtStart
            slot.drawn = drawn
        }
        // A block a list's delegate has not made yet: every block is
        // looked at, as they are until all are there.
        let complete = true
        const bound = (low, inside) => {
            let high = count
            while (low < high) {
                const middle = (low + high) >> 1
                const slot = blockRepeater.itemAt(middle)
                if (!slot) {
                    complete = false
                    return low
                }
                if (inside(slot))
                    low = middle + 1
                else
                    high = middle
            }
            return low
        }
        const first = bound(0, slot => slot.y + slot.height < drawnTop)
        const last = bound(first, slot => slot.y <= drawnBottom) - 1
        if (!complete) {
            for (let index = 0; index < count; ++index) {
                const slot = blockRepeater.itemAt(index)
                if (slot)
                    check(slot, slot.y + slot.height >= drawnTop && slot.y <= drawnBottom)
            }
            checkAll = true
            return
        }
        const from = checkAll ? 0 : Math.min(first, bandFirst)
        const to = checkAll ? count - 1 : Math.min(count - 1, Math.max(last, bandLast))
        for (let index = from; index <= to; ++index)
            check(blockRepeater.itemAt(index), index >= first && index <= last)
        for (let index = Math.max(addedFrom, to + 1); index < count; ++index)
            check(blockRepeater.itemAt(index), index >= first && index <= last)
        for (let index = addedFrom; index < Math.min(from, count); ++index)
            check(blockRepeater.itemAt(index), index >= first && index <= last)
        bandFirst = first
        bandLast = last
        addedFrom = count
        checkAll = false
    }
    // A reply of a few screens is built whole, as it comes (the blocks
    // away from the band hidden): its blocks have their real heights from
    // the start, so the list places its rows once. Past that only the
    // blocks near the screen are built.
    readonly property int wholeUpTo: 32768
    readonly property bool builtWhole: (view.blocks ? view.blocks : ownBlocks).length <= wholeUpTo
    onBuiltWholeChanged: {
        checkAll = true
        checkBandsLater()
    }
    onDrawnTopChanged: checkBandsLater()
    onDrawnBottomChanged: checkBandsLater()
    onWidthChanged: checkBandsLater()

    Repeater {
        id: blockRepeater
        model: view.blocks ? view.blocks : ownBlocks
        // A block added or taken away before the band's end moves the
        // indices the last check left behind.
        onItemAdded: index => {
            if (index <= view.bandLast)
                view.checkAll = true
            view.addedFrom = Math.min(view.addedFrom, index)
        }
        onItemRemoved: index => {
            if (index <= view.bandLast)
                view.checkAll = true
            view.addedFrom = Math.min(view.addedFrom, index)
        }
        delegate: Item {
            id: slot
            objectName: "replyBlock"
            required property string block
            required property bool isCode
            required property string code
            required property string language
            required property int lineCount
            required property bool isTable
            // Built only near the band. A block once built keeps its height
            // for the width it was built at: a kept height goes stale when
            // the width changes, so at another width it is guessed again
            // until the block is built anew.
            // Built, and drawn (only inside the band).
            property bool built: false
            // Built with the reply while it was short: it stays built (a
            // bounded few screens), as taking many tables down at once
            // held a stream's step for seconds.
            property bool builtAtStart: false
            property bool drawn: false
            // Its height just before it was built.
            property real placeBefore: 0
            property real keptHeight: -1
            property real keptWidth: -1
            readonly property real guessedHeight: {
                if (isCode)
                    return (lineCount - 1) * (view.lineHeight - 1) + 44
                if (isTable)
                    return lineCount * (view.lineHeight + 6) + 4
                return Math.max(1, Math.ceil(block.length / view.charsPerLine) + lineCount - 1) * view.lineHeight
            }
            onYChanged: view.checkBandsLater()
            onHeightChanged: view.checkBandsLater()
            Component.onCompleted: {
                if (view.builtWhole) {
                    placeBefore = height
                    built = true
                    builtAtStart = true
                    drawn = true
                }
                view.checkBandsLater()
            }
            width: view.width
            height: blockLoader.item ? blockLoader.item.height
                                     : keptWidth === view.width && keptHeight >= 0 ? keptHeight : guessedHeight
            property real placeHeight: height
            onPlaceHeightChanged: {
                if (blockLoader.item) {
                    keptHeight = placeHeight
                    keptWidth = view.width
                }
            }
            Loader {
                id: blockLoader
                // No width of its own: a Loader given one reads its
                // item's implicit width, and a TextEdit asked that once
                // lays its document out twice more on every change (at no
                // width, then at its own): each streamed step of a table
                // laid its piece out three times. Its blocks take the
                // view's width themselves.
                active: slot.built
                visible: slot.drawn
                sourceComponent: slot.isCode ? codeBlock : textBlock
                // The place it takes now against the one it had: the list
                // above moves along when the place lies above the screen.
                onLoaded: {
                    const was = slot.placeBefore
                    if (item.height !== was)
                        view.blockResized(item.height - was, slot.y + was <= view.visibleTop)
                }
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
                    width: view.width
                    code: slot.code
                    language: slot.language
                    pixelSize: view.pixelSize - 1
                }
            }
        }
    }
}
