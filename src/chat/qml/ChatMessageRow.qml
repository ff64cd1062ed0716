import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// One message of the open conversation: the person's words in a bubble on
// the right, the assistant's reply on the left beside the orb with its
// Markdown rendered and its tool calls as chips, a tool result as a box
// that opens; a system message shows nothing.
Item {
    id: row

    required property string messageID
    required property string role
    required property string text
    required property var toolCalls
    required property bool hasToolResult
    required property string toolResultContent
    required property bool toolResultIsError

    readonly property color gold: "#C89B3C"
    property bool toolResultsExpanded: false

    implicitHeight: role === "system" ? 0 : content.implicitHeight
    height: implicitHeight
    visible: role !== "system"

    Loader {
        id: content
        width: parent.width
        sourceComponent: row.role === "user" ? userRow
                       : row.role === "assistant" ? assistantRow
                       : row.role === "tool" ? toolRow : null
    }

    Component {
        id: userRow
        Item {
            implicitHeight: bubble.height
            Rectangle {
                id: bubble
                objectName: "userBubble"
                anchors.right: parent.right
                anchors.rightMargin: 16
                width: Math.min(userText.implicitWidth, row.width - 16 - 76) + 28
                height: userText.implicitHeight + 20
                radius: 14
                color: "#2F6FDE"
                TextEdit {
                    id: userText
                    x: 14
                    y: 10
                    width: Math.min(implicitWidth, row.width - 16 - 76)
                    text: row.text
                    color: "white"
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                }
            }
        }
    }

    Component {
        id: assistantRow
        RowLayout {
            spacing: 10
            Item { Layout.preferredWidth: 6 }
            Rectangle {
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                radius: 12
                gradient: Gradient {
                    GradientStop { position: 0; color: "#E3C27A" }
                    GradientStop { position: 1; color: row.gold }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.rightMargin: 40
                spacing: 6
                MarkdownView {
                    visible: row.text !== ""
                    Layout.fillWidth: true
                    text: row.text
                }
                Flow {
                    visible: row.toolCalls && row.toolCalls.length > 0
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: row.toolCalls
                        delegate: Label {
                            required property var modelData
                            text: SymbolGlyphs.glyph(SymbolGlyphs.toolSymbol(modelData.name)) + " " + modelData.name
                            font.family: "monospace"
                            font.pixelSize: 11
                            color: row.gold
                            leftPadding: 8
                            rightPadding: 8
                            topPadding: 4
                            bottomPadding: 4
                            background: Rectangle { radius: 6; color: Qt.rgba(0.78, 0.61, 0.24, 0.12) }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: toolRow
        ColumnLayout {
            spacing: 4
            AbstractButton {
                objectName: "toolResultToggle"
                Layout.leftMargin: 38
                onClicked: row.toolResultsExpanded = !row.toolResultsExpanded
                contentItem: Label {
                    text: (row.toolResultsExpanded ? "▾ " : "▸ ")
                          + (row.toolResultIsError ? SymbolGlyphs.glyph("xmark.circle.fill") : SymbolGlyphs.glyph("checkmark.circle.fill"))
                          + "  Tool Result"
                    font.pixelSize: 11
                    color: "#6b6b6b"
                }
            }
            Rectangle {
                visible: row.toolResultsExpanded
                Layout.leftMargin: 38
                Layout.rightMargin: 16
                Layout.fillWidth: true
                implicitHeight: resultText.implicitHeight + 16
                radius: 6
                color: "#EFECE6"
                TextEdit {
                    id: resultText
                    x: 8
                    y: 8
                    width: parent.width - 16
                    text: row.toolResultContent
                    textFormat: TextEdit.PlainText
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: "#555"
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.WrapAnywhere
                }
            }
        }
    }
}
