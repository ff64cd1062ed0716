import QtQuick
import QtQuick.Controls
import Tovimble

// The small capsule that forks the conversation at a message.
AbstractButton {
    id: button
    objectName: "branchHereButton"
    readonly property color gold: "#C89B3C"
    // Only the symbol, where the words would not fit beside the message.
    property bool compact: false
    hoverEnabled: true
    Accessible.name: "Branch here"
    ToolTip.visible: hovered
    ToolTip.delay: 500
    ToolTip.text: "Fork the conversation here and explore an alternative"
    leftPadding: 8
    rightPadding: 8
    topPadding: 4
    bottomPadding: 4
    contentItem: Row {
        spacing: 4
        Label {
            text: SymbolGlyphs.glyph("arrow.triangle.branch")
            font.pixelSize: 10
            font.weight: Font.DemiBold
            color: button.gold
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            objectName: "branchHereLabel"
            visible: !button.compact
            text: "Branch here"
            font.pixelSize: 11
            font.weight: Font.Medium
            color: button.gold
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: height / 2
        color: Qt.rgba(1, 1, 1, 0.75)
        border.width: 0.5
        border.color: Qt.rgba(0.78, 0.61, 0.24, 0.4)
    }
    FocusRing { control: parent }
}
