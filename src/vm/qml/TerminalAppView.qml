import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The Terminal app's window: tabs, a toolbar with the bridge's status, font
// size, search and clear, the active tab's lines with their ANSI colours,
// and the command line. Tabs and lines live in the Terminal app.
Rectangle {
    id: root

    required property VMTerminalApp terminalApp
    required property VMState vmState
    // Off while another view (the full-screen terminal) takes the keys.
    property bool shortcutsEnabled: visible && !vmState.isTerminalFullscreen
    readonly property alias viewModel: vm
    readonly property color secondary: "#8E8E93"
    readonly property color green: "#34C759"
    readonly property color accent: "#0A84FF"

    implicitWidth: 600
    implicitHeight: 360
    color: "black"

    TerminalViewModel {
        id: vm
        terminalApp: root.terminalApp
        vmState: root.vmState
    }

    // Comes on screen with the stored font size.
    Component.onCompleted: vm.loadFontSize()

    component PlainGlyphButton: ToolButton {
        property string symbol
        property color tint: root.secondary
        property real glyphSize: 10
        flat: true
        padding: 2
        implicitHeight: 22
        contentItem: Label {
            text: SymbolGlyphs.glyph(parent.symbol)
            color: parent.tint
            font.pixelSize: parent.glyphSize + 2
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: null
        hoverEnabled: true
        ToolTip.visible: hovered && ToolTip.text !== ""
        ToolTip.delay: 600
    }

    Shortcut {
        sequence: "Ctrl+T"
        enabled: root.shortcutsEnabled && vm.canAddTab
        onActivated: vm.newTab()
    }
    Shortcut { sequence: "Ctrl+-"; enabled: root.shortcutsEnabled; onActivated: vm.adjustFontSize(-1) }
    Shortcut { sequence: "Ctrl+="; enabled: root.shortcutsEnabled; onActivated: vm.adjustFontSize(1) }
    Shortcut { sequence: "Ctrl+F"; enabled: root.shortcutsEnabled; onActivated: vm.toggleSearch() }
    Shortcut { sequence: "Ctrl+K"; enabled: root.shortcutsEnabled; onActivated: vm.clear() }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // 1. Tab bar
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: tabRow.implicitHeight + 4
            color: Qt.rgba(0, 0, 0, 0.8)
            RowLayout {
                id: tabRow
                anchors.fill: parent
                anchors.leftMargin: 6
                anchors.rightMargin: 6
                anchors.topMargin: 2
                anchors.bottomMargin: 2
                spacing: 0
                ListView {
                    id: tabStrip
                    objectName: "tabStrip"
                    Layout.fillWidth: true
                    Layout.maximumWidth: contentWidth
                    implicitHeight: 24
                    orientation: ListView.Horizontal
                    spacing: 1
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: vm.tabs
                    delegate: Rectangle {
                        id: tab
                        required property string tabID
                        required property string name
                        required property string directory
                        required property bool isActive
                        objectName: "tab_" + name
                        height: 24
                        width: tabContent.implicitWidth + 16
                        radius: 4
                        color: isActive ? Qt.rgba(1, 1, 1, 0.1) : "transparent"
                        MouseArea {
                            anchors.fill: parent
                            onClicked: vm.switchTab(tab.tabID)
                        }
                        RowLayout {
                            id: tabContent
                            anchors.centerIn: parent
                            spacing: 4
                            Label {
                                text: tab.name
                                font.family: "monospace"
                                font.pixelSize: 10
                                font.weight: tab.isActive ? Font.DemiBold : Font.Normal
                                color: tab.isActive ? "white" : "gray"
                            }
                            Label {
                                text: tab.directory
                                font.family: "monospace"
                                font.pixelSize: 8
                                color: Qt.rgba(0.5, 0.5, 0.5, 0.5)
                                elide: Text.ElideLeft
                                Layout.maximumWidth: 120
                            }
                            PlainGlyphButton {
                                objectName: "closeTabButton"
                                visible: vm.tabCount >= 2
                                symbol: "xmark"
                                glyphSize: 7
                                tint: Qt.rgba(0.5, 0.5, 0.5, 0.5)
                                implicitHeight: 16
                                onClicked: vm.closeTab(tab.tabID)
                            }
                        }
                    }
                }
                PlainGlyphButton {
                    objectName: "newTabButton"
                    visible: vm.canAddTab
                    symbol: "plus"
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 24
                    ToolTip.text: "New Tab (Ctrl+T)"
                    onClicked: vm.newTab()
                }
                Item { Layout.fillWidth: true }
                PlainGlyphButton {
                    objectName: "toolManagerButton"
                    symbol: "shippingbox"
                    Layout.rightMargin: 8
                    ToolTip.text: "VM Tool Manager"
                    onClicked: toolSheet.open()
                }
            }
        }

        // 2. Toolbar
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: toolbar.implicitHeight + 8
            color: Qt.rgba(0, 0, 0, 0.6)
            RowLayout {
                id: toolbar
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                anchors.topMargin: 4
                anchors.bottomMargin: 4
                spacing: 8
                Rectangle {
                    objectName: "statusDot"
                    width: 6
                    height: 6
                    radius: 3
                    color: vm.isBridgeReady ? root.green : "#FF3B30"
                }
                Label { text: "Terminal"; font.pixelSize: 11; font.weight: Font.Medium; color: root.secondary }
                Item { Layout.fillWidth: true }
                PlainGlyphButton {
                    objectName: "fontSmallerButton"
                    symbol: "minus.magnifyingglass"
                    onClicked: vm.adjustFontSize(-1)
                }
                Label {
                    objectName: "fontSizeLabel"
                    text: vm.fontSize + "pt"
                    font.family: "monospace"
                    font.pixelSize: 10
                    color: root.secondary
                }
                PlainGlyphButton {
                    objectName: "fontLargerButton"
                    symbol: "plus.magnifyingglass"
                    onClicked: vm.adjustFontSize(1)
                }
                Rectangle { width: 1; height: 14; color: Qt.rgba(0.5, 0.5, 0.5, 0.4) }
                PlainGlyphButton {
                    objectName: "searchButton"
                    symbol: "magnifyingglass"
                    tint: vm.isSearching ? root.accent : root.secondary
                    onClicked: vm.toggleSearch()
                }
                PlainGlyphButton {
                    objectName: "clearButton"
                    symbol: "trash"
                    onClicked: vm.clear()
                }
            }
        }

        // 3. Search bar
        Rectangle {
            objectName: "searchBar"
            Layout.fillWidth: true
            visible: vm.isSearching
            implicitHeight: searchRow.implicitHeight + 8
            color: Qt.rgba(0.1, 0.1, 0.1, 1)
            RowLayout {
                id: searchRow
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                anchors.topMargin: 4
                anchors.bottomMargin: 4
                spacing: 6
                Label { text: SymbolGlyphs.glyph("magnifyingglass"); font.pixelSize: 12; color: "gray" }
                TextField {
                    id: searchField
                    objectName: "searchField"
                    Layout.preferredWidth: 200
                    Layout.maximumWidth: 200
                    placeholderText: "Search..."
                    placeholderTextColor: Qt.rgba(0.5, 0.5, 0.5, 0.6)
                    text: vm.searchText
                    onTextEdited: vm.searchText = text
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: "white"
                    background: null
                }
                Label {
                    objectName: "matchCount"
                    text: vm.matchCount + " matches"
                    font.family: "monospace"
                    font.pixelSize: 9
                    color: "gray"
                }
                Item { Layout.fillWidth: true }
                PlainGlyphButton {
                    objectName: "closeSearchButton"
                    symbol: "xmark.circle.fill"
                    tint: "gray"
                    onClicked: vm.closeSearch()
                }
            }
        }

        // 4. Output
        ListView {
            id: output
            objectName: "output"
            // Opens on the newest lines.
            Component.onCompleted: Qt.callLater(positionViewAtEnd)
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 2
            leftMargin: 8
            rightMargin: 8
            topMargin: 8
            bottomMargin: 8
            model: vm.lines
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            header: Column {
                objectName: "welcome"
                visible: vm.lineCount === 0
                height: visible ? implicitHeight + 4 : 0
                spacing: 4
                Label {
                    text: "Tovimble Linux Terminal"
                    color: Qt.rgba(0.2, 0.78, 0.35, 0.6)
                    font.family: "monospace"
                    font.weight: Font.DemiBold
                    font.pixelSize: vm.fontSize
                }
                Label {
                    text: "Full Linux shell. Type commands below or let the AI agent work."
                    color: "gray"
                    font.family: "monospace"
                    font.pixelSize: vm.fontSize - 1
                }
            }
            delegate: RowLayout {
                id: row
                required property string text
                required property string html
                required property int kind
                required property string time
                width: ListView.view.width - 16
                spacing: 6
                Label {
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: Math.max(50, vm.fontSize * 5)
                    text: row.time
                    font.family: "monospace"
                    font.pixelSize: Math.max(8, vm.fontSize - 2)
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
                }
                Label {
                    Layout.alignment: Qt.AlignTop
                    visible: row.kind === 0
                    text: ">"
                    font.family: "monospace"
                    font.bold: true
                    font.pixelSize: vm.fontSize
                    color: Qt.rgba(0.2, 0.78, 0.35, 0.7)
                }
                TextEdit {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    textFormat: row.kind === 0 ? TextEdit.PlainText : TextEdit.RichText
                    text: row.kind === 0 ? row.text : row.html
                    font.family: "monospace"
                    font.pixelSize: vm.fontSize
                    font.weight: row.kind === 0 ? Font.Medium : Font.Normal
                    color: root.green
                    selectionColor: "#264F78"
                }
            }
            Connections {
                target: vm
                function onLineCountChanged() {
                    if (vm.lineCount > 0)
                        Qt.callLater(output.positionViewAtEnd)
                }
            }
        }

        // 5. Divider
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

        // 6. Input line
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: inputRow.implicitHeight + 16
            color: Qt.rgba(0, 0, 0, 0.9)
            RowLayout {
                id: inputRow
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                spacing: 6
                Label {
                    objectName: "inputDirectory"
                    text: vm.abbreviatedDirectory
                    font.family: "monospace"
                    font.pixelSize: Math.max(9, vm.fontSize - 1)
                    color: Qt.rgba(0, 1, 1, 0.6)
                    elide: Text.ElideLeft
                    Layout.maximumWidth: 200
                }
                Label {
                    text: "$"
                    font.family: "monospace"
                    font.bold: true
                    font.pixelSize: vm.fontSize
                    color: root.green
                }
                TerminalInputField {
                    id: commandField
                    objectName: "commandField"
                    Layout.fillWidth: true
                    fontSize: vm.fontSize
                    text: vm.commandInput
                    onTextChanged: vm.commandInput = text
                    onSubmit: vm.submitCommand()
                    onUpArrow: vm.recallHistory(true)
                    onDownArrow: vm.recallHistory(false)
                }
                PlainGlyphButton {
                    objectName: "submitButton"
                    symbol: "return"
                    glyphSize: 11
                    tint: root.green
                    enabled: vm.commandInput !== ""
                    opacity: enabled ? 1 : 0.4
                    onClicked: vm.submitCommand()
                }
            }
        }
    }

    // The VM tool manager, over the window.
    Popup {
        id: toolSheet
        objectName: "toolManagerSheet"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        padding: 0
        width: 640
        height: Math.min(600, parent ? parent.height - 40 : 600)
        contentItem: Loader {
            active: toolSheet.visible
            sourceComponent: ToolInstallView {
                registry: vm.toolRegistry
                vmState: root.vmState
                onDone: toolSheet.close()
            }
        }
    }
}
