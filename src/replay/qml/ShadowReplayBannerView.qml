import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// After a shadow run: nothing was executed; the prompts can be sent again
// for real, or the banner dismissed. It acts on nothing itself.
Rectangle {
    id: banner

    // "2 prompts · 3 simulated calls"
    property string summary
    signal replay()
    signal dismiss()

    readonly property color orange: "#FF9500"

    radius: 10
    color: Qt.rgba(1, 0.584, 0, 0.1)
    border.color: Qt.rgba(1, 0.584, 0, 0.5)
    border.width: 1
    implicitHeight: content.implicitHeight + 20
    implicitWidth: content.implicitWidth + 28

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            // Within the banner even when the buttons below are wider.
            Layout.maximumWidth: content.width
            spacing: 10
            Label { text: SymbolGlyphs.glyph("eye.slash.fill"); color: banner.orange; font.pixelSize: 16; font.weight: Font.DemiBold }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                // Both lines take the width the row gives them, so a narrow
                // pane wraps the title and cuts the summary short instead of
                // drawing past the banner.
                Label {
                    Layout.fillWidth: true
                    text: "Shadow run finished — nothing was actually executed"
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "shadowRunSummary"
                    Layout.fillWidth: true
                    text: banner.summary
                    font.pixelSize: 11
                    color: "#8E8E93"
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            Item { Layout.minimumWidth: 8; Layout.fillWidth: true }
        }
        RowLayout {
            spacing: 8
            Button {
                id: replayButton
                objectName: "replayShadowRunButton"
                text: SymbolGlyphs.glyph("play.fill") + "  Replay for real"
                font.pixelSize: 11
                font.weight: Font.DemiBold
                // Filled in full orange: the style's highlight drew it pale,
                // with the white title hard to read.
                background: Rectangle {
                    implicitHeight: 26
                    radius: 5
                    color: replayButton.down ? Qt.darker(banner.orange, 1.2) : banner.orange
                }
                contentItem: Label {
                    text: replayButton.text
                    font: replayButton.font
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                ToolTip.visible: hovered
                ToolTip.text: "Re-run the same prompts with shadow mode off so the agent actually executes them."
                onClicked: banner.replay()
            }
            Button {
                objectName: "dismissShadowRunButton"
                text: SymbolGlyphs.glyph("xmark") + "  Dismiss"
                font.pixelSize: 11
                font.weight: Font.Medium
                flat: false
                onClicked: banner.dismiss()
            }
        }
    }
}
