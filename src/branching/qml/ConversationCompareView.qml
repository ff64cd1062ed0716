import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A conversation and its fork side by side, row by row from the message the
// fork was made at; the fork can be merged into its parent from here.
Pane {
    id: view

    // {parentTitle, forkTitle, canMerge, commonCount, parentMessages, forkMessages}
    required property var comparison
    property color accent: "#C89B3C"
    property bool isConfirmingMerge: false
    readonly property var parentMessages: comparison.parentMessages || []
    readonly property var forkMessages: comparison.forkMessages || []
    readonly property int rowCount: Math.max(parentMessages.length, forkMessages.length)

    signal merge()
    signal close()

    implicitWidth: 760
    implicitHeight: 560
    padding: 16

    component Cell: Rectangle {
        property var message: null
        implicitHeight: cellText.implicitHeight + 16
        radius: 6
        color: message === null ? Qt.rgba(0.5, 0.5, 0.5, 0.04)
             : message.role === "user" ? Qt.rgba(0.78, 0.61, 0.24, 0.10) : Qt.rgba(0.5, 0.5, 0.5, 0.08)
        ColumnLayout {
            id: cellText
            anchors.fill: parent
            anchors.margins: 8
            spacing: 4
            Label {
                visible: parent.parent.message !== null
                text: parent.parent.message ? parent.parent.message.role.toUpperCase() : ""
                font.pixelSize: 9
                font.bold: true
                opacity: 0.65
            }
            Label {
                Layout.fillWidth: true
                text: parent.parent.message ? parent.parent.message.text : "—"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 12
                elide: Text.ElideRight
                font.pixelSize: 12
                opacity: parent.parent.message ? 1 : 0.4
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Label { text: SymbolGlyphs.glyph("arrow.triangle.branch"); color: view.accent; font.pixelSize: 18 }
            ColumnLayout {
                spacing: 1
                Label { text: "Compare conversations"; font.pixelSize: 14; font.weight: Font.DemiBold }
                Label { text: "Aligned by message index from the branch anchor"; font.pixelSize: 11; opacity: 0.65 }
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "compareCloseButton"
                text: SymbolGlyphs.glyph("xmark.circle.fill")
                ToolTip.visible: hovered
                ToolTip.text: "Close comparison"
                onClicked: view.close()
            }
        }

        RowLayout {
            visible: view.comparison.commonCount > 0
            spacing: 12
            CheckBox {
                id: showCommon
                objectName: "showCommonHistory"
                text: "Show common history before branch anchor"
                font.pixelSize: 11
                checked: false
            }
            Label {
                objectName: "anchorPosition"
                text: "Anchor: message #" + view.comparison.commonCount
                font.family: "monospace"
                font.pixelSize: 11
                opacity: 0.65
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Repeater {
                model: [{ label: "PARENT", title: view.comparison.parentTitle },
                        { label: "FORK", title: view.comparison.forkTitle }]
                delegate: ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 2
                    Label { text: modelData.label; font.pixelSize: 9; font.bold: true; opacity: 0.65 }
                    Label {
                        Layout.fillWidth: true
                        text: modelData.title
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                }
            }
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width
                spacing: 8
                Label {
                    visible: showCommon.checked
                    text: "COMMON HISTORY"
                    font.pixelSize: 9
                    font.bold: true
                    opacity: 0.65
                }
                Repeater {
                    objectName: "commonRows"
                    model: showCommon.checked ? view.comparison.commonMessages : []
                    delegate: Cell {
                        required property var modelData
                        Layout.fillWidth: true
                        message: modelData
                        opacity: 0.7
                    }
                }
                Label {
                    objectName: "identicalNote"
                    visible: view.rowCount === 0
                    Layout.fillWidth: true
                    Layout.topMargin: 24
                    horizontalAlignment: Text.AlignHCenter
                    text: "Both sides are identical past the branch anchor."
                    font.italic: true
                    font.pixelSize: 11
                    opacity: 0.65
                }
                Repeater {
                    objectName: "compareRows"
                    model: view.rowCount
                    delegate: RowLayout {
                        required property int index
                        Layout.fillWidth: true
                        spacing: 12
                        Cell {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            Layout.alignment: Qt.AlignTop
                            message: index < view.parentMessages.length ? view.parentMessages[index] : null
                        }
                        Cell {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            Layout.alignment: Qt.AlignTop
                            message: index < view.forkMessages.length ? view.forkMessages[index] : null
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Button {
                objectName: "compareMergeButton"
                visible: view.comparison.canMerge === true && !view.isConfirmingMerge
                text: SymbolGlyphs.glyph("arrow.triangle.merge") + "  Merge fork into parent"
                onClicked: view.isConfirmingMerge = true
            }
            // The merge replaces the parent's tail: it asks first.
            Label {
                visible: view.isConfirmingMerge
                text: "Replace the parent's messages after the anchor with the fork's?"
                font.pixelSize: 12
            }
            Button {
                objectName: "compareConfirmMergeButton"
                visible: view.isConfirmingMerge
                text: "Merge"
                palette.buttonText: view.accent
                onClicked: {
                    view.isConfirmingMerge = false
                    view.merge()
                }
            }
            Button {
                objectName: "compareCancelMergeButton"
                visible: view.isConfirmingMerge
                text: "Cancel"
                onClicked: view.isConfirmingMerge = false
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "compareDoneButton"
                text: "Done"
                onClicked: view.close()
            }
        }
    }
}
