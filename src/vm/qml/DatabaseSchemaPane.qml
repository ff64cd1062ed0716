import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The schema pane of the database window: the active database's tables,
// columns and SQL, read anew whenever the app's state changes.
ScrollView {
    id: pane

    required property VMDatabaseApp databaseApp
    readonly property bool hasActive: databaseApp.activeDatabase.path !== undefined
    readonly property string schemaText: visible ? databaseApp.activeSchema : ""

    // Read again, on the app's worker, when the active database, its
    // tables or a result change.
    function reread() {
        if (visible)
            databaseApp.readActiveSchema()
    }
    onVisibleChanged: reread()
    Component.onCompleted: reread()
    Connections {
        target: pane.databaseApp
        function onActiveDBPathChanged() { pane.reread() }
        function onOpenDatabasesChanged() { pane.reread() }
        function onLastStatusChanged() { pane.reread() }
    }

    clip: true
    background: Rectangle { color: WorkspacePalette.textBackground }

    TextEdit {
        objectName: "databaseSchemaText"
        visible: pane.hasActive
        width: pane.availableWidth
        padding: 12
        text: pane.schemaText
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font.family: "monospace"
        font.pixelSize: 11
        color: WorkspacePalette.text
    }
    Label {
        objectName: "databaseSchemaEmpty"
        visible: !pane.hasActive
        width: pane.availableWidth
        height: Math.max(200, pane.availableHeight)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: "Open a database to view its schema"
        font.pixelSize: 11
        color: WorkspacePalette.secondaryText
    }
}
