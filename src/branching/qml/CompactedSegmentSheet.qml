import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// One compacted segment: its summary and every message it replaced, with
// a button that puts them back into the conversation.
Pane {
    id: sheet

    // {title, compactedAt, summary, messages: [{id, role, label, time,
    // text, tools}], storedOnDisk, footnote}.
    required property var segment
    property color accent: "#C89B3C"
    // Why the last restore could not be done, if it could not.
    property string problem: ""

    signal restore()
    signal close()

    padding: 0
    implicitWidth: 640
    implicitHeight: 600

    function roleColor(role) {
        switch (role) {
        case "user": return "#007AFF"
        case "assistant": return sheet.accent
        case "tool": return "#34C759"
        }
        return "#8E8E93"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 10
            Label {
                text: SymbolGlyphs.glyph("rectangle.compress.vertical")
                color: sheet.accent
                font.pixelSize: 16
                font.weight: Font.DemiBold
            }
            ColumnLayout {
                spacing: 2
                Label {
                    objectName: "compactedSegmentTitle"
                    text: sheet.segment.title || ""
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "compactedSegmentDate"
                    text: sheet.segment.compactedAt || ""
                    font.pixelSize: 11
                    opacity: 0.65
                }
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "compactedSegmentCloseSymbol"
                text: SymbolGlyphs.glyph("xmark.circle.fill")
                font.pixelSize: 18
                opacity: 0.65
                flat: true
                ToolTip.visible: hovered
                ToolTip.text: "Close"
                onClicked: sheet.close()
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#1F000000" }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: summaryColumn.implicitHeight + 24
            color: Qt.rgba(sheet.accent.r, sheet.accent.g, sheet.accent.b, 0.06)
            ColumnLayout {
                id: summaryColumn
                anchors.fill: parent
                anchors.margins: 12
                spacing: 6
                Label {
                    text: "SUMMARY"
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    opacity: 0.65
                }
                // A long summary scrolls in a third of the sheet: grown to
                // its text, it pushed the turns and the buttons off the sheet.
                Flickable {
                    id: summaryScroll
                    objectName: "compactedSegmentSummaryScroll"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(summaryText.implicitHeight, sheet.height / 3)
                    contentHeight: summaryText.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { }
                    TextEdit {
                        id: summaryText
                        objectName: "compactedSegmentSummary"
                        width: summaryScroll.width
                        text: sheet.segment.summary || ""
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 13
                        color: palette.text
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#1F000000" }

        ListView {
            id: messageList
            objectName: "compactedSegmentMessages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 12
            topMargin: 12
            bottomMargin: 12
            model: sheet.segment.messages || []
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
            delegate: Rectangle {
                objectName: "compactedMessage"
                required property var modelData
                x: 12
                width: ListView.view.width - 24
                implicitHeight: messageColumn.implicitHeight + 16
                radius: 6
                color: "#F2F2F4"
                ColumnLayout {
                    id: messageColumn
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 4
                    RowLayout {
                        spacing: 6
                        Label {
                            objectName: "compactedMessageRole"
                            text: modelData.label
                            color: sheet.roleColor(modelData.role)
                            font.pixelSize: 10
                            font.bold: true
                        }
                        Label {
                            text: modelData.time
                            font.pixelSize: 10
                            opacity: 0.65 * 0.7
                        }
                        Item { Layout.fillWidth: true }
                    }
                    TextEdit {
                        objectName: "compactedMessageText"
                        visible: modelData.text !== ""
                        Layout.fillWidth: true
                        text: modelData.text
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 12
                        color: palette.text
                    }
                    Label {
                        objectName: "compactedMessageTools"
                        visible: modelData.tools !== ""
                        Layout.fillWidth: true
                        text: modelData.tools
                        font.pixelSize: 10
                        font.family: "monospace"
                        opacity: 0.65
                        elide: Text.ElideRight
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#1F000000" }

        Label {
            objectName: "compactedSegmentProblem"
            visible: sheet.problem !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            text: sheet.problem
            color: "#FF3B30"
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 10
            Label {
                objectName: "compactedSegmentFootnote"
                Layout.fillWidth: true
                text: sheet.segment.footnote || ""
                font.pixelSize: 11
                opacity: 0.65
                wrapMode: Text.Wrap
            }
            Button {
                objectName: "compactedSegmentClose"
                text: "Close"
                onClicked: sheet.close()
            }
            PrimaryButton {
                objectName: "compactedSegmentRestore"
                text: SymbolGlyphs.glyph("arrow.uturn.backward") + " Restore to conversation"
                accent: sheet.accent
                palette.buttonText: "white"
                onClicked: sheet.restore()
            }
        }
    }

}
