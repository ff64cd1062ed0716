import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Marks in the transcript where the conversation went to another
// specialist agent: "Agent Handoff" between two rules, who handed off and
// who took over, and the reason.
Item {
    id: divider
    objectName: "handoffDivider"
    property string fromAgent
    property string toAgent
    property string toEmoji
    property string reason
    readonly property color accent: "#C89B3C"
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight + 16

    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; topMargin: 8; leftMargin: 16; rightMargin: 16 }
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle { Layout.fillWidth: true; height: 1; color: divider.accent; opacity: 0.3 }
            Label {
                text: SymbolGlyphs.glyph("arrow.triangle.swap") + " Agent Handoff"
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: divider.accent
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: divider.accent; opacity: 0.3 }
        }
        Row {
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            Label { objectName: "handoffFrom"; text: divider.fromAgent; font.pixelSize: 12; color: "#6b6b6b" }
            Label { text: SymbolGlyphs.glyph("arrow.right"); font.pixelSize: 9; color: divider.accent; anchors.verticalCenter: parent.verticalCenter }
            Label {
                objectName: "handoffTo"
                text: divider.toEmoji + " " + divider.toAgent
                font.pixelSize: 12
                font.weight: Font.Medium
                color: "#1d1d1f"
            }
        }
        Label {
            objectName: "handoffReason"
            visible: divider.reason !== ""
            Layout.fillWidth: true
            text: divider.reason
            font.pixelSize: 11
            color: "#6b6b6b"
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
