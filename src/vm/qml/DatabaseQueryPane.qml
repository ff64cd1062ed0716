import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The query pane of the database window: the SQL editor (Ctrl+Return runs
// it) over the last result, its row count, and the last error.
ColumnLayout {
    id: pane

    required property VMDatabaseApp databaseApp
    readonly property color secondary: WorkspacePalette.secondaryText
    readonly property color controlBackground: WorkspacePalette.controlBackground
    readonly property color textBackground: WorkspacePalette.textBackground
    readonly property var result: databaseApp.lastQueryResult
    readonly property bool hasResult: result.columns !== undefined

    spacing: 0

    // The SQL block
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: editorBar.implicitHeight + 12
        color: Qt.rgba(0.17, 0.17, 0.18, 0.5)
        RowLayout {
            id: editorBar
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            Label {
                text: "SQL"
                font.pixelSize: 9
                font.bold: true
                color: pane.secondary
                leftPadding: 7
                rightPadding: 7
                topPadding: 2
                bottomPadding: 2
                background: Rectangle { radius: height / 2; color: Qt.rgba(0.56, 0.56, 0.58, 0.12) }
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                id: runButton
                objectName: "databaseRunButton"
                text: SymbolGlyphs.glyph("play.fill") + " Run"
                font.pixelSize: 11
                font.weight: Font.DemiBold
                enabled: pane.databaseApp.activeDatabase.path !== undefined
                onClicked: pane.databaseApp.runEditorSQL()
            }
        }
    }
    ScrollView {
        Layout.fillWidth: true
        Layout.minimumHeight: 100
        Layout.preferredHeight: 140
        background: Rectangle { color: pane.textBackground }
        TextArea {
            id: editor
            objectName: "databaseEditor"
            text: pane.databaseApp.queryEditorText
            onTextChanged: if (text !== pane.databaseApp.queryEditorText) pane.databaseApp.queryEditorText = text
            font.family: "monospace"
            font.pixelSize: 12
            color: WorkspacePalette.text
            wrapMode: TextEdit.NoWrap
            selectByMouse: true
            background: null
            Keys.onPressed: (event) => {
                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                        && (event.modifiers & Qt.ControlModifier)) {
                    if (runButton.enabled)
                        pane.databaseApp.runEditorSQL()
                    event.accepted = true
                }
            }
        }
    }
    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }

    // The results block
    ColumnLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 180
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: resultsHeader.implicitHeight + 12
            color: Qt.rgba(0.17, 0.17, 0.18, 0.5)
            RowLayout {
                id: resultsHeader
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                spacing: 8
                Label { text: SymbolGlyphs.glyph("tablecells"); font.pixelSize: 11; color: pane.secondary }
                Label {
                    objectName: "databaseResultText"
                    text: pane.hasResult
                          ? pane.result.rows.length + (pane.result.rows.length === 1 ? " row" : " rows")
                          : pane.databaseApp.lastStatus !== "" ? pane.databaseApp.lastStatus : "No results yet"
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: pane.secondary
                }
                Label {
                    visible: pane.hasResult && pane.result.truncated === true
                    text: "(truncated)"
                    font.pixelSize: 10
                    color: WorkspacePalette.orange
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "databaseErrorText"
                    Layout.maximumWidth: pane.width * 0.6
                    visible: pane.databaseApp.lastError !== ""
                    text: pane.databaseApp.lastError
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font.pixelSize: 11
                    color: WorkspacePalette.red
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }

        ScrollView {
            id: resultsScroll
            objectName: "databaseResults"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: pane.hasResult && pane.result.columns.length > 0
            clip: true
            background: Rectangle { color: pane.textBackground }
            ScrollBar.horizontal.policy: ScrollBar.AsNeeded
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            Column {
                spacing: 0
                Row {
                    Repeater {
                        model: pane.hasResult ? pane.result.columns : []
                        delegate: Label {
                            required property string modelData
                            text: modelData
                            textFormat: Text.PlainText
                            width: Math.max(80, implicitWidth)
                            leftPadding: 10
                            rightPadding: 10
                            topPadding: 6
                            bottomPadding: 6
                            font.family: "monospace"
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            color: WorkspacePalette.text
                            background: Rectangle { color: Qt.rgba(0.56, 0.56, 0.58, 0.08) }
                        }
                    }
                }
                Rectangle { width: parent.width; height: 1; color: WorkspacePalette.separator }
                Repeater {
                    model: pane.hasResult ? pane.result.rows : []
                    delegate: Rectangle {
                        id: dataRow
                        required property var modelData
                        required property int index
                        width: cells.width
                        height: cells.height
                        color: index % 2 === 1 ? Qt.rgba(0.56, 0.56, 0.58, 0.04) : "transparent"
                        Row {
                            id: cells
                            Repeater {
                                model: dataRow.modelData
                                delegate: TextEdit {
                                    required property string modelData
                                    text: modelData
                                    textFormat: TextEdit.PlainText
                                    readOnly: true
                                    selectByMouse: true
                                    width: Math.max(80, implicitWidth)
                                    leftPadding: 10
                                    rightPadding: 10
                                    topPadding: 4
                                    bottomPadding: 4
                                    font.family: "monospace"
                                    font.pixelSize: 11
                                    color: WorkspacePalette.text
                                }
                            }
                        }
                    }
                }
            }
        }
        Item {
            objectName: "databaseResultsPlaceholder"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !resultsScroll.visible
            Column {
                anchors.centerIn: parent
                spacing: 8
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: SymbolGlyphs.glyph("rectangle.dashed")
                    font.pixelSize: 28
                    color: pane.secondary
                    opacity: 0.4
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Run a query to see results"
                    font.pixelSize: 11
                    color: pane.secondary
                }
            }
        }
    }
}
