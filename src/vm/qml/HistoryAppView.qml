import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The history window: the agent's file edits by day, a filter, the
// selected edit's line diff, and putting a file back as it was.
Rectangle {
    id: root

    required property VMHistoryApp historyApp
    readonly property color secondary: WorkspacePalette.secondaryText
    readonly property color controlBackground: WorkspacePalette.controlBackground
    readonly property var palette: ({
        green: "#34C759", blue: "#0A84FF", red: "#FF453A", orange: "#FF9F0A",
        purple: "#BF5AF2", secondary: "#8E8E93", cyan: "#64D2FF"
    })

    color: WorkspacePalette.windowBackground

    function tint(name) { return root.palette[name] || root.palette.secondary }
    // "#RRGGBB" with an alpha byte in front ("#AARRGGBB").
    function faded(hex, alphaHex) { return "#" + alphaHex + hex.substring(1) }

    SplitView {
        anchors.fill: parent

        // The list
        ColumnLayout {
            SplitView.minimumWidth: 220
            SplitView.preferredWidth: 280
            SplitView.maximumWidth: 360
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: filterRow.implicitHeight + 16
                color: root.controlBackground
                RowLayout {
                    id: filterRow
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 6
                    TabBar {
                        id: modeBar
                        objectName: "historyFilterMode"
                        currentIndex: ["all", "file", "tool"].indexOf(root.historyApp.filterMode)
                        onCurrentIndexChanged: root.historyApp.filterMode = ["all", "file", "tool"][currentIndex]
                        TabButton { text: "All"; width: implicitWidth }
                        TabButton { text: "File"; width: implicitWidth }
                        TabButton { text: "Tool"; width: implicitWidth }
                    }
                    TextField {
                        objectName: "historyFilterField"
                        Layout.fillWidth: true
                        visible: root.historyApp.filterMode !== "all"
                        placeholderText: "Filter..."
                        font.pixelSize: 11
                        text: root.historyApp.filterValue
                        onTextEdited: root.historyApp.filterValue = text
                        onAccepted: root.historyApp.reloadSnapshots()
                    }
                    Item { Layout.fillWidth: root.historyApp.filterMode === "all" }
                    ToolButton {
                        objectName: "historyReload"
                        flat: true
                        contentItem: Label { text: SymbolGlyphs.glyph("arrow.clockwise"); color: WorkspacePalette.text }
                        onClicked: root.historyApp.reloadSnapshots()
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }

            ListView {
                id: list
                objectName: "historyList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: root.historyApp.count > 0
                clip: true
                model: root.historyApp.rows
                section.property: "dayLabel"
                section.delegate: Label {
                    required property string section
                    leftPadding: 8
                    topPadding: 6
                    bottomPadding: 2
                    text: section
                    font.pixelSize: 10
                    color: root.secondary
                }
                delegate: Rectangle {
                    id: row
                    required property string snapshotID
                    required property string fileName
                    required property string operation
                    required property string toolName
                    required property string time
                    required property string symbol
                    required property string operationColor
                    width: ListView.view.width
                    implicitHeight: rowLayout.implicitHeight + 8
                    color: root.historyApp.selectedSnapshotID === snapshotID ? "#0A84FF" : "transparent"
                    radius: 4
                    RowLayout {
                        id: rowLayout
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        spacing: 8
                        Label {
                            Layout.preferredWidth: 16
                            horizontalAlignment: Text.AlignHCenter
                            text: SymbolGlyphs.glyph(row.symbol)
                            color: root.tint(row.operationColor)
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: row.fileName
                                font.family: "monospace"
                                font.pixelSize: 11
                                elide: Text.ElideMiddle
                                color: WorkspacePalette.text
                            }
                            RowLayout {
                                spacing: 4
                                Label { text: row.operation; font.pixelSize: 10; color: root.secondary }
                                Label { text: row.toolName; font.pixelSize: 10; color: root.secondary; opacity: 0.6 }
                            }
                        }
                        Label { text: row.time; font.pixelSize: 10; color: root.secondary }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: root.historyApp.selectedSnapshotID = row.snapshotID
                    }
                }
            }
            ColumnLayout {
                objectName: "historyEmpty"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: root.historyApp.count === 0
                spacing: 12
                Item { Layout.fillHeight: true }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: SymbolGlyphs.glyph("clock.arrow.circlepath")
                    font.pixelSize: 36
                    color: root.secondary
                    opacity: 0.3
                }
                Label { Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; text: "No edit history"; color: root.secondary }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Edits made by the agent will appear here"
                    font.pixelSize: 11
                    color: root.secondary
                    opacity: 0.6
                }
                Item { Layout.fillHeight: true }
            }

            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: footer.implicitHeight + 8
                color: root.controlBackground
                RowLayout {
                    id: footer
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    Label {
                        objectName: "historyCount"
                        text: root.historyApp.count + " edit(s)"
                        font.pixelSize: 10
                        color: root.secondary
                    }
                    Item { Layout.fillWidth: true }
                    ToolButton {
                        objectName: "historyClearAll"
                        flat: true
                        contentItem: Label { text: "Clear All"; font.pixelSize: 10; color: root.palette.red; opacity: 0.8 }
                        onClicked: clearConfirmation.open()
                    }
                }
            }
        }

        // The diff
        ColumnLayout {
            SplitView.minimumWidth: 300
            SplitView.fillWidth: true
            spacing: 0
            readonly property var selected: root.historyApp.selected

            ColumnLayout {
                objectName: "historyPlaceholder"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: parent.selected.id === undefined
                spacing: 12
                Item { Layout.fillHeight: true }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: SymbolGlyphs.glyph("arrow.left")
                    font.pixelSize: 24
                    color: root.secondary
                    opacity: 0.3
                }
                Label { Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; text: "Select an edit to view its diff"; color: root.secondary }
                Item { Layout.fillHeight: true }
            }

            Rectangle {
                Layout.fillWidth: true
                visible: parent.selected.id !== undefined
                implicitHeight: header.implicitHeight + 20
                color: root.controlBackground
                ColumnLayout {
                    id: header
                    readonly property var selected: root.historyApp.selected
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 4
                    RowLayout {
                        spacing: 8
                        Rectangle {
                            implicitWidth: badge.implicitWidth + 12
                            implicitHeight: badge.implicitHeight + 4
                            radius: 4
                            color: root.faded(root.tint(header.selected.operationColor || "secondary"), "33")
                            Label {
                                id: badge
                                anchors.centerIn: parent
                                text: (header.selected.operation || "").toUpperCase()
                                font.pixelSize: 10
                                font.bold: true
                                color: root.tint(header.selected.operationColor || "secondary")
                            }
                        }
                        Label {
                            objectName: "historyFilePath"
                            Layout.fillWidth: true
                            text: header.selected.filePath || ""
                            font.family: "monospace"
                            elide: Text.ElideMiddle
                            color: WorkspacePalette.text
                        }
                        Label { text: header.selected.time || ""; font.pixelSize: 11; color: root.secondary }
                    }
                    RowLayout {
                        spacing: 4
                        Label { text: "via " + (header.selected.toolName || ""); font.pixelSize: 11; color: root.secondary }
                        Label { text: "(" + (header.selected.appID || "") + ")"; font.pixelSize: 11; color: root.secondary }
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "historyRevertBefore"
                            visible: header.selected.canRevertBefore === true
                            enabled: !root.historyApp.isReverting
                            text: "Revert to Before"
                            font.pixelSize: 11
                            onClicked: root.historyApp.revert(header.selected.id, true)
                        }
                        Button {
                            objectName: "historyRestoreAfter"
                            visible: header.selected.canRestoreAfter === true
                            enabled: !root.historyApp.isReverting
                            text: "Restore After"
                            font.pixelSize: 11
                            onClicked: root.historyApp.revert(header.selected.id, false)
                        }
                    }
                    Label {
                        objectName: "historyRevertError"
                        Layout.fillWidth: true
                        visible: root.historyApp.revertError !== ""
                        text: root.historyApp.revertError
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: root.palette.red
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: header.selected.tooLarge === true
                        text: "This edit was too large to keep; the file cannot be put back from it."
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: root.palette.orange
                    }
                    Label {
                        objectName: "historyRestoreNote"
                        Layout.fillWidth: true
                        visible: (header.selected.restoreNote || "") !== ""
                        text: header.selected.restoreNote || ""
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: root.palette.orange
                    }
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: WorkspacePalette.separator
                visible: parent.selected.id !== undefined
            }
            ScrollView {
                objectName: "historyDiff"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: parent.selected.id !== undefined
                clip: true
                background: Rectangle { color: "#111113" }
                Column {
                    padding: 8
                    Repeater {
                        model: root.historyApp.diffLines
                        delegate: Rectangle {
                            id: line
                            required property var modelData
                            width: Math.max(lineText.implicitWidth, 600)
                            implicitHeight: lineText.implicitHeight
                            color: modelData.kind === "added" ? root.faded(root.palette.green, "14")
                                 : modelData.kind === "removed" ? root.faded(root.palette.red, "14")
                                 : modelData.kind === "hunk" ? root.faded(root.palette.cyan, "0D") : "transparent"
                            Label {
                                id: lineText
                                text: line.modelData.text === "" ? " " : line.modelData.text
                                textFormat: Text.PlainText
                                font.family: "monospace"
                                font.pixelSize: 11
                                color: line.modelData.kind === "added" ? root.palette.green
                                     : line.modelData.kind === "removed" ? root.palette.red
                                     : line.modelData.kind === "hunk" ? root.palette.cyan
                                     : line.modelData.kind === "header" || line.modelData.kind === "none" ? root.secondary
                                     : Qt.rgba(1, 1, 1, 0.7)
                            }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: clearConfirmation
        objectName: "historyClearConfirmation"
        anchors.centerIn: parent
        modal: true
        title: "Clear the edit history?"
        standardButtons: Dialog.Cancel | Dialog.Ok
        Label {
            width: 320
            wrapMode: Text.Wrap
            text: "Every recorded edit of the main conversation line is deleted, and those files can no longer be put back from here. Edits made in forks are kept so discarding a fork can still roll them back."
        }
        onAccepted: root.historyApp.clearAll()
    }
}
