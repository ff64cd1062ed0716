import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The active terminal tab over the whole main window: a status header, the
// tab's lines, a search over them and a command line. Esc or Exit closes
// it through the workspace state.
FocusScope {
    id: root

    required property VMState vmState
    required property VMTerminalApp terminalApp
    readonly property alias viewModel: vm
    readonly property color green: "#34C759"
    focus: true

    TerminalViewModel {
        id: vm
        terminalApp: root.terminalApp
        vmState: root.vmState
        fullscreen: true
    }

    // Keys go to the command line each time the view comes on screen.
    Component.onCompleted: commandField.forceActiveFocus()

    Shortcut { sequence: "Esc"; enabled: root.visible; onActivated: vm.toggleFullscreen() }
    Shortcut { sequence: "Ctrl+F"; enabled: root.visible; onActivated: vm.toggleSearch() }
    Shortcut { sequence: "Ctrl+K"; enabled: root.visible; onActivated: vm.clear() }

    component GlyphButton: ToolButton {
        property string symbol
        property color tint: "gray"
        property real glyphSize: 12
        flat: true
        padding: 2
        background: null
        hoverEnabled: true
        contentItem: Label {
            text: SymbolGlyphs.glyph(parent.symbol)
            color: parent.tint
            font.pixelSize: parent.glyphSize + 2
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        ToolTip.visible: hovered && ToolTip.text !== ""
        ToolTip.delay: 600
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
        // Clicks stay here, off the chat below.
        MouseArea { anchors.fill: parent; onClicked: commandField.forceActiveFocus() }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // 1. Header
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 16
            color: Qt.rgba(0.08, 0.08, 0.08, 1)
            RowLayout {
                id: header
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                spacing: 12
                Rectangle {
                    objectName: "statusDot"
                    width: 8
                    height: 8
                    radius: 4
                    color: vm.isBridgeReady ? root.green : "#FF3B30"
                }
                Label {
                    text: SymbolGlyphs.glyph("terminal.fill")
                    font.pixelSize: 13
                    font.bold: true
                    color: Qt.rgba(0.2, 0.78, 0.35, 0.8)
                }
                Label {
                    text: "Terminal"
                    font.family: "monospace"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Qt.rgba(1, 1, 1, 0.9)
                }
                Label {
                    objectName: "headerDirectory"
                    Layout.maximumWidth: 400
                    text: vm.workingDirectory
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: "gray"
                    elide: Text.ElideLeft
                }
                Item { Layout.fillWidth: true }
                GlyphButton {
                    objectName: "searchButton"
                    symbol: "magnifyingglass"
                    tint: vm.isSearching ? root.green : "gray"
                    onClicked: vm.toggleSearch()
                }
                Button {
                    objectName: "exitButton"
                    flat: true
                    padding: 0
                    onClicked: vm.toggleFullscreen()
                    background: Rectangle { radius: 4; color: Qt.rgba(1, 1, 1, 0.08) }
                    contentItem: RowLayout {
                        spacing: 4
                        Label {
                            Layout.leftMargin: 8
                            Layout.topMargin: 4
                            Layout.bottomMargin: 4
                            text: SymbolGlyphs.glyph("arrow.down.right.and.arrow.up.left")
                            font.pixelSize: 11
                            color: "gray"
                        }
                        Label {
                            Layout.rightMargin: 8
                            text: "Exit"
                            font.pixelSize: 11
                            color: "gray"
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

        // 3. Output
        ListView {
            id: output
            objectName: "output"
            // Opens on the newest lines.
            Component.onCompleted: Qt.callLater(positionViewAtEnd)
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 1
            leftMargin: 12
            rightMargin: 12
            topMargin: 12
            bottomMargin: 12
            model: vm.lines
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            header: Column {
                objectName: "welcome"
                visible: vm.lineCount === 0
                height: visible ? implicitHeight + 8 : 0
                spacing: 6
                Label {
                    text: "Tovimble Linux Terminal (Fullscreen)"
                    color: Qt.rgba(0.2, 0.78, 0.35, 0.7)
                    font.family: "monospace"
                    font.weight: Font.DemiBold
                    font.pixelSize: 14
                }
                Label {
                    text: "Full Linux shell. Type commands below or let the AI agent work."
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.6)
                    font.family: "monospace"
                    font.pixelSize: 12
                }
                Label {
                    text: "Press Esc to exit fullscreen."
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
                    font.family: "monospace"
                    font.pixelSize: 11
                }
            }
            delegate: RowLayout {
                id: row
                required property string text
                required property string html
                required property int kind
                required property string time
                width: ListView.view.width - 24
                spacing: 8
                Label {
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: 70
                    text: row.time
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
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
                    font.pixelSize: 13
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

        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

        // 5. Search bar above the input line
        Rectangle {
            objectName: "searchBar"
            Layout.fillWidth: true
            visible: vm.isSearching
            implicitHeight: searchRow.implicitHeight + 12
            color: Qt.rgba(0.12, 0.12, 0.12, 1)
            RowLayout {
                id: searchRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 6
                anchors.bottomMargin: 6
                spacing: 8
                Label { text: SymbolGlyphs.glyph("magnifyingglass"); font.pixelSize: 13; color: "gray" }
                TextField {
                    objectName: "searchField"
                    Layout.fillWidth: true
                    placeholderText: "Search output..."
                    placeholderTextColor: Qt.rgba(0.5, 0.5, 0.5, 0.6)
                    text: vm.searchText
                    onTextEdited: vm.searchText = text
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: "white"
                    background: null
                }
                Label {
                    objectName: "matchCount"
                    text: vm.matchCount + " matches"
                    font.family: "monospace"
                    font.pixelSize: 10
                    color: "gray"
                }
                GlyphButton {
                    objectName: "closeSearchButton"
                    symbol: "xmark.circle.fill"
                    onClicked: vm.closeSearch()
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: inputRow.implicitHeight + 20
            color: Qt.rgba(0.06, 0.06, 0.06, 1)
            RowLayout {
                id: inputRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                spacing: 8
                Label {
                    objectName: "inputDirectory"
                    text: vm.abbreviatedDirectory
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: Qt.rgba(0, 1, 1, 0.7)
                }
                Label {
                    text: "$"
                    font.family: "monospace"
                    font.bold: true
                    font.pixelSize: 13
                    color: root.green
                }
                TextField {
                    id: commandField
                    objectName: "commandField"
                    Layout.fillWidth: true
                    placeholderText: "Enter command..."
                    placeholderTextColor: Qt.rgba(0.5, 0.5, 0.5, 0.5)
                    text: vm.commandInput
                    onTextChanged: vm.commandInput = text
                    onAccepted: vm.submitCommand()
                    font.family: "monospace"
                    font.pixelSize: 13
                    color: "white"
                    background: null
                    leftPadding: 0
                }
                GlyphButton {
                    objectName: "submitButton"
                    symbol: "return"
                    tint: root.green
                    enabled: vm.commandInput !== ""
                    opacity: enabled ? 1 : 0.4
                    onClicked: vm.submitCommand()
                }
                GlyphButton {
                    objectName: "clearButton"
                    symbol: "trash"
                    glyphSize: 11
                    ToolTip.text: "Clear terminal (Ctrl+K)"
                    onClicked: vm.clear()
                }
            }
        }
    }
}
