import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A clarifying question of the agent's last reply, until the person
// answers (any message), skips it with the agent's assumption or closes it.
Rectangle {
    id: banner

    required property ChatViewModel chat
    readonly property var pending: chat.pendingClarification
    readonly property string verdict: pending.verdict !== undefined ? pending.verdict : ""
    readonly property color accent: verdict === "necessary" ? "red" : verdict === "preferable" ? "#C89B3C" : "gray"

    visible: verdict !== ""
    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: palette.base
    border.width: 1
    border.color: Qt.rgba(accent.r, accent.g, accent.b, 0.5)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            Label {
                text: SymbolGlyphs.glyph(banner.verdict === "necessary" ? "exclamationmark.circle.fill"
                                         : banner.verdict === "preferable" ? "questionmark.circle.fill" : "info.circle")
                color: banner.accent
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "clarificationTitle"
                text: banner.verdict === "necessary" ? "Question — needs your input"
                      : banner.verdict === "preferable" ? "Question — or skip with default" : "Question"
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "clarificationDismissButton"
                text: SymbolGlyphs.glyph("xmark")
                font.pixelSize: 10
                ToolTip.visible: hovered
                ToolTip.text: "Dismiss banner — you can still type a reply"
                onClicked: banner.chat.dismissClarification()
            }
        }
        Label {
            objectName: "clarificationQuestion"
            Layout.fillWidth: true
            text: banner.pending.question !== undefined ? banner.pending.question : ""
            font.pixelSize: 12
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
        }
        RowLayout {
            visible: banner.pending.assumption !== undefined && banner.pending.assumption !== ""
            Layout.fillWidth: true
            spacing: 4
            Label {
                Layout.alignment: Qt.AlignTop
                topPadding: 2
                text: SymbolGlyphs.glyph("arrow.right.circle.fill")
                font.pixelSize: 10
                color: "#6b6b6b"
            }
            Label {
                Layout.fillWidth: true
                text: banner.pending.assumption !== undefined ? banner.pending.assumption : ""
                font.pixelSize: 11
                font.italic: true
                color: "#6b6b6b"
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
        }
        Label {
            visible: text !== ""
            Layout.fillWidth: true
            text: banner.pending.reasoning !== undefined ? banner.pending.reasoning : ""
            font.pixelSize: 10
            color: Qt.rgba(0.42, 0.42, 0.42, 0.8)
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        RowLayout {
            visible: banner.verdict === "preferable"
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "skipWithAssumptionButton"
                text: SymbolGlyphs.glyph("forward.fill") + " Skip && assume"
                font.pixelSize: 11
                accent: banner.accent
                ToolTip.visible: hovered
                ToolTip.text: "Proceed with the assumption above. Logged to lessons.md so similar questions get downgraded next time."
                onClicked: banner.chat.skipClarificationWithAssumption()
            }
        }
    }
}
