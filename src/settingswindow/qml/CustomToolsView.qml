import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The "Custom Tools" block of the Tools tab: the import and create buttons,
// then one row per installed tool in name order, or the empty state.
ColumnLayout {
    id: view

    required property CustomToolsViewModel viewModel
    readonly property color accentGold: "#C89B3C"
    readonly property color secondary: "#8E8E93"

    spacing: 10

    RowLayout {
        spacing: 8
        Button {
            objectName: "importToolButton"
            text: SymbolGlyphs.glyph("square.and.arrow.down") + "  Import from URL…"
            font.pixelSize: 12
            font.weight: Font.Medium
            onClicked: importSheet.open()
        }
        Button {
            objectName: "createToolButton"
            text: SymbolGlyphs.glyph("plus.circle") + "  Create New…"
            font.pixelSize: 12
            font.weight: Font.Medium
            palette.buttonText: view.accentGold
            onClicked: createSheet.open()
        }
        Item { Layout.fillWidth: true }
    }

    ColumnLayout {
        objectName: "installedTools"
        Layout.fillWidth: true
        visible: view.viewModel.tools.length > 0
        spacing: 6
        Repeater {
            model: view.viewModel.tools
            delegate: InstalledToolRow {
                required property var modelData
                Layout.fillWidth: true
                tool: modelData
                onDeleteConfirmed: view.viewModel.uninstall(modelData.id)
                saveKey: secret => view.viewModel.setKey(modelData.id, secret)
            }
        }
    }

    Rectangle {
        objectName: "customToolsEmptyState"
        Layout.fillWidth: true
        visible: view.viewModel.tools.length === 0
        implicitHeight: emptyColumn.implicitHeight + 32
        radius: 8
        color: Qt.rgba(0.56, 0.56, 0.58, 0.05)
        ColumnLayout {
            id: emptyColumn
            anchors.centerIn: parent
            spacing: 6
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: SymbolGlyphs.glyph("wrench.and.screwdriver")
                font.pixelSize: 24
                color: view.secondary
                opacity: 0.5
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "No custom tools yet"
                font.pixelSize: 12
                color: view.secondary
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                horizontalAlignment: Text.AlignHCenter
                text: "Import a manifest from a URL or create one with the form."
                font.pixelSize: 10
                color: view.secondary
                opacity: 0.7
            }
        }
    }

    Popup {
        id: importSheet
        objectName: "importToolSheet"
        onVisibleChanged: SheetStack.setShown(importSheet, visible)
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 0
        closePolicy: Popup.NoAutoClose
        // Built on opening: each opening starts empty.
        contentItem: Loader {
            active: importSheet.visible
            focus: true
            sourceComponent: ImportToolSheet {
                id: importView
                viewModel: view.viewModel.newImportSheet(importView)
                onDone: importSheet.close()
            }
        }
    }

    Popup {
        id: createSheet
        objectName: "createToolSheet"
        onVisibleChanged: SheetStack.setShown(createSheet, visible)
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 0
        closePolicy: Popup.NoAutoClose
        contentItem: Loader {
            active: createSheet.visible
            focus: true
            sourceComponent: CreateToolSheet {
                id: createView
                viewModel: view.viewModel.newCreateSheet(createView)
                onDone: createSheet.close()
            }
        }
    }
}
