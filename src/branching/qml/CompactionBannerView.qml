import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A slim banner over the chat saying how many earlier turns were folded
// into a summary; a tap opens them.
AbstractButton {
    id: banner

    // {segmentID, count, text, hint, help} of the newest segment.
    required property var segment
    property color accent: "#C89B3C"

    hoverEnabled: true
    ToolTip.visible: hovered
    ToolTip.delay: 600
    ToolTip.text: banner.segment.help || ""
    Accessible.name: banner.segment.text || ""

    implicitHeight: row.implicitHeight + 12
    implicitWidth: row.implicitWidth + 24

    background: Rectangle {
        radius: 8
        color: Qt.rgba(banner.accent.r, banner.accent.g, banner.accent.b, banner.hovered ? 0.14 : 0.08)
        border.color: Qt.rgba(banner.accent.r, banner.accent.g, banner.accent.b, 0.25)
        border.width: 0.5
    }

    contentItem: Item {
        implicitHeight: row.implicitHeight
        implicitWidth: row.implicitWidth
        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 8
            Label {
                text: SymbolGlyphs.glyph("rectangle.compress.vertical")
                color: banner.accent
                font.pixelSize: 11
                font.weight: Font.Medium
            }
            Label {
                objectName: "compactionBannerText"
                text: banner.segment.text || ""
                font.pixelSize: 11
                font.weight: Font.Medium
                opacity: 0.65
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                Layout.leftMargin: 6
                text: banner.segment.hint || ""
                font.pixelSize: 10
                opacity: 0.65 * 0.7
            }
        }
    }
    FocusRing { control: parent }
}
