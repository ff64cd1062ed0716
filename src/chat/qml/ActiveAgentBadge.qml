import QtQuick
import QtQuick.Controls
import Tovimble

// The agent now steering the conversation and its hand-off count; a click
// opens the agent picker.
AbstractButton {
    id: badge
    objectName: "activeAgentBadge"
    property string name
    property string emoji
    property string division
    property string agentColor
    property int handoffCount: 0
    readonly property color outline: AgentBadgeText.badgeColor(agentColor)
    leftPadding: 10
    rightPadding: 10
    topPadding: 5
    bottomPadding: 5
    contentItem: Row {
        spacing: 6
        Label { text: badge.emoji; font.pixelSize: 12; anchors.verticalCenter: parent.verticalCenter }
        Label {
            objectName: "badgeName"
            text: badge.name
            font.pixelSize: 12
            font.weight: Font.Medium
            color: "#1d1d1f"
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            objectName: "badgeDivision"
            text: AgentBadgeText.capitalised(badge.division)
            font.pixelSize: 11
            color: "#6b6b6b"
            leftPadding: 6
            rightPadding: 6
            topPadding: 2
            bottomPadding: 2
            anchors.verticalCenter: parent.verticalCenter
            background: Rectangle { radius: 4; color: Qt.rgba(0.42, 0.42, 0.42, 0.1) }
        }
        Label {
            objectName: "badgeHandoffs"
            visible: badge.handoffCount >= 1
            text: "⇄" + badge.handoffCount
            font.pixelSize: 11
            color: "#6b6b6b"
            anchors.verticalCenter: parent.verticalCenter
        }
        Label { text: "⇕"; font.pixelSize: 9; color: "#6b6b6b"; anchors.verticalCenter: parent.verticalCenter }
    }
    background: Rectangle {
        radius: 16
        color: Qt.rgba(1, 1, 1, 0.75)
        border.width: 1
        border.color: Qt.rgba(badge.outline.r, badge.outline.g, badge.outline.b, 0.3)
    }
    FocusRing { control: parent }
}
