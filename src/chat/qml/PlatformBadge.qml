import QtQuick
import QtQuick.Controls
import Tovimble

// The round mark of the chat platform a conversation came from.
Rectangle {
    id: mark
    required property ChatSidebarModel badges
    property string platform
    readonly property var badge: badges.platformBadge(platform)
    implicitWidth: 16
    implicitHeight: 16
    radius: 8
    color: Qt.rgba(badge.color[0], badge.color[1], badge.color[2], 1)
    Label {
        anchors.centerIn: parent
        text: SymbolGlyphs.glyph(mark.badge.symbol)
        color: "white"
        font.pixelSize: 10
        font.weight: Font.DemiBold
    }
    ToolTip.visible: badgeHover.hovered
    ToolTip.text: badge.helpText
    HoverHandler { id: badgeHover }
}
