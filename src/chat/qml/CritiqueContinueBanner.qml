import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The self-critique found the last reply short of the goal: the person
// chooses whether the agent keeps working on it.
Rectangle {
    id: banner

    required property ChatViewModel chat
    readonly property var pending: chat.pendingSingleTurnCritique

    visible: pending.reason !== undefined
    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: palette.base
    border.width: 1
    border.color: Qt.rgba(0.78, 0.61, 0.24, 0.5)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6

        Label {
            objectName: "critiqueTitle"
            text: SymbolGlyphs.glyph("exclamationmark.circle.fill") + "  Self-critique: "
                  + (banner.pending.score !== undefined ? banner.pending.score.toFixed(1) : "") + "/10"
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
        Label {
            Layout.fillWidth: true
            text: banner.pending.reason !== undefined ? banner.pending.reason : ""
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            Button {
                objectName: "critiqueStopButton"
                text: "Stop"
                flat: true
                onClicked: banner.chat.resolveSingleTurnCritique("stop")
            }
            Button {
                objectName: "critiqueRefineButton"
                text: "Continue refining"
                highlighted: true
                onClicked: banner.chat.resolveSingleTurnCritique("refine")
            }
        }
    }
}
