import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// One fenced code block of a reply: its language and a copy button above
// the code, which keeps its lines as written and scrolls sideways when a
// line is wider than the bubble.
Rectangle {
    id: box

    property string code
    property string language
    property int pixelSize: 13

    implicitHeight: header.height + codeView.height + 8
    radius: 6
    color: "#F4F2EE"
    border.color: Qt.rgba(0, 0, 0, 0.08)

    RowLayout {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 10; rightMargin: 4 }
        height: 26
        Label {
            Layout.fillWidth: true
            text: box.language
            font.pixelSize: 11
            color: "#6b6b6b"
            elide: Text.ElideRight
        }
        ToolButton {
            id: copyButton
            objectName: "copyCodeButton"
            property bool copied: false
            text: copied ? "Copied" : "Copy"
            font.pixelSize: 11
            implicitHeight: 24
            Accessible.name: "Copy code"
            onClicked: {
                ToolCallCards.copyText(box.code)
                copied = true
                copiedTimer.restart()
            }
            Timer {
                id: copiedTimer
                interval: 1500
                onTriggered: copyButton.copied = false
            }
        }
    }

    Flickable {
        id: codeView
        objectName: "codeScroller"
        anchors { left: parent.left; right: parent.right; top: header.bottom; leftMargin: 10; rightMargin: 10 }
        height: codeText.implicitHeight + (horizontalBar.visible ? horizontalBar.height : 0)
        contentWidth: codeText.implicitWidth
        contentHeight: codeText.implicitHeight
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        interactive: contentWidth > width
        ScrollBar.horizontal: ScrollBar {
            id: horizontalBar
            policy: codeView.contentWidth > codeView.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        TextEdit {
            id: codeText
            objectName: "codeText"
            text: box.code
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.NoWrap
            font.family: "monospace"
            font.pixelSize: box.pixelSize
            color: "#1d1d1f"
        }
    }
}
