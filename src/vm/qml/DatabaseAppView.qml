import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The database window: the open databases with the active one's tables on
// the left; on the right the active database, a switch between the query
// and the schema pane, and the pane. A sheet opens or creates a database.
// Everything shown comes from the app; the view keeps only which pane and
// whether the sheet is up.
Rectangle {
    id: root

    required property VMDatabaseApp databaseApp
    property bool showOpenSheet: false
    property string newDBName: ""
    // "query" or "schema"
    property string rightPane: "query"

    readonly property color appColor: "#C084FC"
    readonly property color secondary: WorkspacePalette.secondaryText
    readonly property color windowBackground: WorkspacePalette.windowBackground
    readonly property color controlBackground: WorkspacePalette.controlBackground
    readonly property color textBackground: WorkspacePalette.textBackground
    readonly property color accent: WorkspacePalette.accent

    implicitWidth: 820
    implicitHeight: 540
    color: windowBackground
    onShowOpenSheetChanged: showOpenSheet ? openSheet.open() : openSheet.close()

    // Spaces and tabs only: a line break typed into the name stays.
    function trimmedName(text) { return text.replace(/^[ \t]+|[ \t]+$/g, "") }

    function submitOpen() {
        const name = trimmedName(root.newDBName)
        if (name === "")
            return
        root.databaseApp.openFromWindow(name)
    }

    // The open runs on the app's worker; the sheet stays up on a failure.
    Connections {
        target: root.databaseApp
        function onOpenedFromWindow(failure) {
            if (failure === "") {
                root.showOpenSheet = false
                root.newDBName = ""
            }
        }
    }

    function cancelOpen() {
        root.showOpenSheet = false
        root.newDBName = ""
    }

    SplitView {
        anchors.fill: parent

        // Left: the databases
        ColumnLayout {
            SplitView.minimumWidth: 200
            SplitView.preferredWidth: 240
            SplitView.maximumWidth: 320
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: headerRow.implicitHeight + 16
                color: root.controlBackground
                RowLayout {
                    id: headerRow
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 6
                    Label { text: SymbolGlyphs.glyph("cylinder.split.1x2.fill"); color: root.appColor }
                    Label { text: "Databases"; font.pixelSize: 12; font.weight: Font.DemiBold; color: WorkspacePalette.text }
                    Item { Layout.fillWidth: true }
                    ToolButton {
                        objectName: "databaseOpenButton"
                        flat: true
                        background: null
                        hoverEnabled: true
                        ToolTip.visible: hovered
                        ToolTip.text: "Open or create a database"
                        contentItem: Label { text: SymbolGlyphs.glyph("plus.circle.fill"); color: root.secondary }
                        onClicked: root.showOpenSheet = true
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }

            ListView {
                id: databaseList
                objectName: "databaseList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: 4
                visible: root.databaseApp.openDatabases.length > 0
                clip: true
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                model: root.databaseApp.openDatabases
                delegate: Column {
                    id: entry
                    required property var modelData
                    readonly property bool active: root.databaseApp.activeDBPath !== ""
                                                   && root.databaseApp.activeDBPath === modelData.path
                    width: ListView.view.width
                    spacing: 2
                    Rectangle {
                        objectName: "databaseRow"
                        width: parent.width
                        implicitHeight: rowContent.implicitHeight + 10
                        color: entry.active ? Qt.rgba(0.04, 0.52, 1, 0.12) : "transparent"
                        RowLayout {
                            id: rowContent
                            anchors.fill: parent
                            anchors.leftMargin: 10
                            anchors.rightMargin: 10
                            spacing: 6
                            Label {
                                text: SymbolGlyphs.glyph(entry.active ? "cylinder.fill" : "cylinder")
                                color: entry.active ? root.appColor : root.secondary
                                font.pixelSize: 11
                            }
                            Label {
                                Layout.fillWidth: true
                                text: entry.modelData.name
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: 12
                                font.weight: entry.active ? Font.DemiBold : Font.Normal
                                color: WorkspacePalette.text
                            }
                            Label {
                                text: entry.modelData.tables.length
                                font.family: "monospace"
                                font.pixelSize: 10
                                color: root.secondary
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: root.databaseApp.activeDBPath = entry.modelData.path
                        }
                    }
                    Repeater {
                        model: entry.active ? entry.modelData.tables : []
                        delegate: Rectangle {
                            id: tableRow
                            objectName: "databaseTable"
                            required property string modelData
                            width: entry.width
                            implicitHeight: tableContent.implicitHeight + 4
                            color: "transparent"
                            RowLayout {
                                id: tableContent
                                anchors.fill: parent
                                anchors.leftMargin: 28
                                anchors.rightMargin: 10
                                spacing: 4
                                Label { text: SymbolGlyphs.glyph("tablecells"); font.pixelSize: 9; color: root.secondary }
                                Label {
                                    Layout.fillWidth: true
                                    text: tableRow.modelData
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    font.family: "monospace"
                                    font.pixelSize: 11
                                    color: Qt.rgba(1, 1, 1, 0.85)
                                }
                            }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: root.databaseApp.selectTable(entry.modelData.path, tableRow.modelData)
                            }
                        }
                    }
                }
            }

            // No database open
            Item {
                objectName: "databaseEmptyState"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: root.databaseApp.openDatabases.length === 0
                Column {
                    anchors.centerIn: parent
                    spacing: 8
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: SymbolGlyphs.glyph("cylinder.split.1x2")
                        font.pixelSize: 28
                        color: root.secondary
                        opacity: 0.4
                    }
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "No databases open"
                        font.pixelSize: 11
                        color: root.secondary
                    }
                    Button {
                        objectName: "databaseEmptyOpenButton"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Open Database"
                        font.pixelSize: 11
                        onClicked: root.showOpenSheet = true
                    }
                }
            }
        }

        // Right: the toolbar and a pane
        ColumnLayout {
            SplitView.minimumWidth: 360
            SplitView.fillWidth: true
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: toolbar.implicitHeight + 12
                color: root.controlBackground
                RowLayout {
                    id: toolbar
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 8
                    readonly property var active: root.databaseApp.activeDatabase
                    readonly property bool hasActive: active.path !== undefined
                    Label {
                        text: SymbolGlyphs.glyph(toolbar.hasActive ? "cylinder.fill" : "cylinder.split.1x2")
                        color: toolbar.hasActive ? root.appColor : root.secondary
                    }
                    Label {
                        objectName: "databaseToolbarName"
                        text: toolbar.hasActive ? toolbar.active.name : "No database selected"
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: toolbar.hasActive ? Font.DemiBold : Font.Normal
                        color: toolbar.hasActive ? WorkspacePalette.text : root.secondary
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: toolbar.hasActive
                        text: toolbar.hasActive ? toolbar.active.path : ""
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        font.family: "monospace"
                        font.pixelSize: 10
                        color: root.secondary
                    }
                    Item { Layout.fillWidth: !toolbar.hasActive }
                    TabBar {
                        id: paneBar
                        objectName: "databasePaneSwitch"
                        Layout.preferredWidth: 160
                        currentIndex: root.rightPane === "schema" ? 1 : 0
                        onCurrentIndexChanged: root.rightPane = currentIndex === 1 ? "schema" : "query"
                        TabButton { text: "Query"; font.pixelSize: 11 }
                        TabButton { text: "Schema"; font.pixelSize: 11 }
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }

            DatabaseQueryPane {
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: root.rightPane === "query"
                databaseApp: root.databaseApp
            }
            DatabaseSchemaPane {
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: root.rightPane === "schema"
                databaseApp: root.databaseApp
            }
        }
    }

    // The open-or-create sheet
    Popup {
        id: openSheet
        modal: true
        anchors.centerIn: parent
        width: 420
        padding: 20
        closePolicy: Popup.CloseOnEscape
        onClosed: if (root.showOpenSheet) root.cancelOpen()
        onOpened: nameField.forceActiveFocus()
        background: Rectangle { color: root.controlBackground; radius: 10; border.color: WorkspacePalette.separator }
        contentItem: ColumnLayout {
            objectName: "databaseOpenSheet"
            spacing: 12
            Label { text: "Open or Create Database"; font.pixelSize: 14; font.bold: true; color: WorkspacePalette.text }
            Label {
                Layout.fillWidth: true
                textFormat: Text.MarkdownText
                text: "Enter a database name (e.g. `sales`) or an absolute path. New databases are stored under the managed databases directory."
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: root.secondary
            }
            TextField {
                id: nameField
                objectName: "databaseNameField"
                Layout.fillWidth: true
                placeholderText: "Database name or path"
                text: root.newDBName
                onTextChanged: root.newDBName = text
                onAccepted: root.submitOpen()
            }
            RowLayout {
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "databaseCancelButton"
                    text: "Cancel"
                    onClicked: root.cancelOpen()
                }
                PrimaryButton {
                    objectName: "databaseSubmitButton"
                    text: "Open"
                    enabled: root.trimmedName(root.newDBName) !== ""
                    onClicked: root.submitOpen()
                }
            }
        }
    }
}
