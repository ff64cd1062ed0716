import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A recorded turn opened with "/replay": its prompt, editable, run again
// live or with the recorded tool results.
Rectangle {
    id: card

    required property ChatViewModel chat

    visible: chat.hasPendingReplay
    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: palette.base
    border.width: 1
    border.color: Qt.rgba(0.5, 0.5, 0.5, 0.5)

    onVisibleChanged: if (visible) prompt.text = chat.pendingReplayPrompt

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6

        Label {
            text: "Replay a recorded turn"
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
        TextArea {
            id: prompt
            objectName: "replayPrompt"
            Layout.fillWidth: true
            wrapMode: TextEdit.Wrap
        }
        CheckBox {
            id: live
            objectName: "replayLiveCheckBox"
            text: "Re-execute tools live (uncheck for mocked replay)"
            checked: true
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                text: "Close"
                flat: true
                onClicked: card.chat.closeReplay()
            }
            Button {
                objectName: "replayRunButton"
                text: "Run"
                highlighted: true
                enabled: prompt.text.trim() !== ""
                onClicked: card.chat.startReplay(prompt.text, live.checked)
            }
        }
    }
}
