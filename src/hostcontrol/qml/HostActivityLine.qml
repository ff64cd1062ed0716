import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Where the gold border cannot be drawn (Wayland), the line in the chat's
// toolbar that says the agent is acting on one of the person's windows.
Rectangle {
    id: line

    // Null leaves the line hidden.
    property HostActivityIndicator indicator: null
    readonly property color accentGold: "#C89B3C"

    visible: indicator !== null && indicator.inAppShown
    implicitHeight: row.implicitHeight + 8
    implicitWidth: row.implicitWidth + 16
    radius: height / 2
    color: "#FBF0D8"
    border.color: Qt.rgba(accentGold.r, accentGold.g, accentGold.b, pulse)
    border.width: 2

    // Breathes between 60 % and 100 % strength, as the border does.
    property real pulse: 0.6
    SequentialAnimation on pulse {
        running: line.visible
        loops: Animation.Infinite
        NumberAnimation { from: 0.6; to: 1.0; duration: 900; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 1.0; to: 0.6; duration: 900; easing.type: Easing.InOutQuad }
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 6
        Rectangle {
            width: 8
            height: 8
            radius: 4
            color: line.accentGold
            opacity: line.pulse
        }
        Label {
            objectName: "hostActivityText"
            Layout.fillWidth: true
            text: line.indicator ? line.indicator.inAppText : ""
            elide: Text.ElideRight
            font.pixelSize: 11
            color: "#3B2A06"
        }
    }
}
