import QtQuick
import QtQuick.Controls
import Tovimble

// One tool call made under an outer call: its outcome, name, duration and
// error code.
Row {
    id: row
    required property string toolName
    required property string status
    required property string durationText
    required property string errorCode
    spacing: 4
    Label {
        objectName: "childStatus"
        text: SymbolGlyphs.glyph(row.status === "success" ? "checkmark.circle.fill"
                               : row.status === "failure" ? "xmark.circle.fill" : "circle.dashed")
        color: row.status === "success" ? "#34C759" : row.status === "failure" ? "#FF3B30" : "#6b6b6b"
        font.pixelSize: 10
        anchors.verticalCenter: parent.verticalCenter
    }
    Label {
        objectName: "childToolName"
        text: row.toolName
        font.family: "monospace"
        font.pixelSize: 11
        color: Qt.rgba(0.11, 0.11, 0.12, 0.8)
        anchors.verticalCenter: parent.verticalCenter
    }
    Label {
        visible: row.durationText !== ""
        text: row.durationText
        font.family: "monospace"
        font.pixelSize: 10
        color: Qt.rgba(0.42, 0.42, 0.42, 0.7)
        anchors.verticalCenter: parent.verticalCenter
    }
    Label {
        objectName: "childErrorCode"
        visible: row.errorCode !== ""
        text: row.errorCode
        font.pixelSize: 10
        font.weight: Font.DemiBold
        color: Qt.rgba(1, 0.23, 0.19, 0.8)
        anchors.verticalCenter: parent.verticalCenter
    }
}
