import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The VM tool manager: the command-line tool catalogue by category, with a
// search, category chips, one-click installs, a free-form command, rescans
// and each installed tool's "AI" switch. Shown as a sheet.
WorkspaceWindow {
    id: root

    required property VMToolRegistry registry
    required property VMState vmState
    readonly property alias viewModel: vm
    readonly property color secondary: WorkspacePalette.secondaryText
    readonly property color accent: WorkspacePalette.accent
    readonly property color green: WorkspacePalette.green
    signal done()

    implicitWidth: 640
    implicitHeight: 600

    ToolInstallViewModel {
        id: vm
        registry: root.registry
        vmState: root.vmState
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // 1. Header
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            ColumnLayout {
                spacing: 2
                Label { text: "VM Tool Manager"; font.pixelSize: 15; font.bold: true }
                Label {
                    objectName: "installedCount"
                    text: vm.installedCount + " tools installed"
                    font.pixelSize: 11
                    color: root.secondary
                }
            }
            Item { Layout.fillWidth: true }
            BusyIndicator {
                objectName: "scanSpinner"
                visible: vm.isScanning
                running: visible
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
            }
            Label {
                visible: vm.isScanning
                text: "Scanning..."
                font.pixelSize: 11
                color: root.secondary
            }
            Button {
                objectName: "scanButton"
                text: "Scan"
                enabled: !vm.isScanning
                onClicked: vm.scan()
            }
            Button {
                objectName: "doneButton"
                text: "Done"
                onClicked: root.done()
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: WorkspacePalette.separator }

        // 3. Search box
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            implicitHeight: searchRow.implicitHeight + 16
            radius: 6
            color: WorkspacePalette.textBackground
            RowLayout {
                id: searchRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8
                Label { text: SymbolGlyphs.glyph("magnifyingglass"); color: root.secondary }
                TextField {
                    objectName: "searchField"
                    Layout.fillWidth: true
                    placeholderText: "Search tools..."
                    background: null
                    padding: 0
                    text: vm.searchText
                    onTextEdited: vm.searchText = text
                }
                ToolButton {
                    objectName: "clearSearchButton"
                    visible: vm.searchText !== ""
                    flat: true
                    padding: 0
                    background: null
                    contentItem: Label { text: SymbolGlyphs.glyph("xmark.circle.fill"); color: root.secondary }
                    onClicked: vm.searchText = ""
                }
            }
        }

        // 4. Chips and sections
        ListView {
            id: list
            objectName: "toolList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 6
            leftMargin: 16
            rightMargin: 16
            bottomMargin: 16
            model: vm.tools
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            header: Flickable {
                width: list.width - 32
                height: chips.implicitHeight + 12
                contentWidth: chips.implicitWidth
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                Row {
                    id: chips
                    y: 4
                    spacing: 6
                    Repeater {
                        model: [""].concat(vm.categoryOrder)
                        delegate: Button {
                            id: chip
                            required property string modelData
                            readonly property bool selected: vm.selectedCategory === modelData
                            objectName: "chip_" + (modelData === "" ? "all" : modelData)
                            flat: true
                            topPadding: 4
                            bottomPadding: 4
                            leftPadding: 10
                            rightPadding: 10
                            font.pixelSize: 11
                            text: modelData === "" ? "All" : vm.categoryTitle(modelData)
                            contentItem: Label {
                                text: chip.text
                                font: chip.font
                                color: chip.selected ? "white" : WorkspacePalette.text
                            }
                            background: Rectangle {
                                radius: 12
                                color: chip.selected ? root.accent : WorkspacePalette.controlBackground
                                border.width: 1
                                border.color: WorkspacePalette.separator
                            }
                            onClicked: chip.modelData === "" ? vm.selectAll() : vm.selectCategory(chip.modelData)
                        }
                    }
                }
            }
            section.property: "category"
            section.criteria: ViewSection.FullString
            section.delegate: RowLayout {
                id: sectionHeader
                required property string section
                objectName: "section_" + section
                width: list.width - 32
                height: 28
                spacing: 6
                Label {
                    text: SymbolGlyphs.glyph(vm.categorySymbol(sectionHeader.section))
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: root.accent
                }
                Label {
                    text: vm.categoryTitle(sectionHeader.section)
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Label {
                    // Recounted whenever the filter or the registry changes.
                    text: "(" + (vm.searchText, vm.selectedCategory, vm.sectionCount(sectionHeader.section)) + ")"
                    font.pixelSize: 11
                    color: root.secondary
                }
                Item { Layout.fillWidth: true }
            }
            delegate: Rectangle {
                id: toolRow
                required property string toolID
                required property string binaryName
                required property string displayName
                required property string toolDescription
                required property bool canInstall
                required property bool isAgentUsable
                required property bool isInstalled
                objectName: "tool_" + toolID
                width: list.width - 32
                implicitHeight: rowContent.implicitHeight + 12
                radius: 6
                color: WorkspacePalette.controlBackground
                border.width: 1
                border.color: WorkspacePalette.separator
                RowLayout {
                    id: rowContent
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    anchors.topMargin: 6
                    anchors.bottomMargin: 6
                    spacing: 10
                    Rectangle {
                        width: 8
                        height: 8
                        radius: 4
                        color: toolRow.isInstalled ? root.green : WorkspacePalette.separator
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        RowLayout {
                            spacing: 4
                            Label { text: toolRow.displayName; font.pixelSize: 12; font.weight: Font.Medium }
                            Label {
                                text: "(" + toolRow.binaryName + ")"
                                font.pixelSize: 10
                                font.family: "monospace"
                                color: root.secondary
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: toolRow.toolDescription
                            font.pixelSize: 10
                            color: root.secondary
                            wrapMode: Text.WordWrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                    }
                    Switch {
                        objectName: "aiSwitch"
                        visible: toolRow.isInstalled
                        Layout.preferredWidth: 60
                        text: "AI"
                        font.pixelSize: 9
                        checked: toolRow.isAgentUsable
                        onToggled: vm.setAgentUsable(toolRow.toolID, checked)
                    }
                    Label {
                        visible: toolRow.isInstalled
                        text: SymbolGlyphs.glyph("checkmark.circle.fill")
                        font.pixelSize: 14
                        color: root.green
                    }
                    Button {
                        objectName: "installButton"
                        visible: !toolRow.isInstalled
                        // A tool without a package source cannot be installed from here.
                        enabled: !vm.isInstalling && toolRow.canInstall
                        text: "Install"
                        font.pixelSize: 10
                        font.weight: Font.Medium
                        topPadding: 3
                        bottomPadding: 3
                        leftPadding: 8
                        rightPadding: 8
                        contentItem: Label {
                            text: parent.text
                            font: parent.font
                            color: "white"
                        }
                        background: Rectangle { radius: 4; color: root.accent; opacity: parent.enabled ? 1 : 0.4 }
                        onClicked: vm.installTool(toolRow.toolID)
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: WorkspacePalette.separator }

        // 6. Custom command and the last transcript
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                TextField {
                    objectName: "customCommandField"
                    Layout.fillWidth: true
                    placeholderText: "Custom: apk add X / npm i -g X / pip install X"
                    font.family: "monospace"
                    font.pixelSize: 11
                    text: vm.customInstallCommand
                    onTextChanged: vm.customInstallCommand = text
                }
                Button {
                    objectName: "runButton"
                    enabled: vm.customInstallCommand.length > 0 && !vm.isInstalling
                    text: vm.isInstalling ? "" : "Run"
                    onClicked: vm.runCustomCommand()
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 16
                        height: 16
                        visible: vm.isInstalling
                        running: visible
                    }
                }
            }
            Rectangle {
                objectName: "outputBox"
                visible: vm.installOutput !== ""
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(80, outputText.implicitHeight + 8)
                radius: 4
                color: WorkspacePalette.textBackground
                ScrollView {
                    anchors.fill: parent
                    anchors.margins: 4
                    clip: true
                    TextEdit {
                        id: outputText
                        objectName: "installOutput"
                        readOnly: true
                        selectByMouse: true
                        text: vm.installOutput
                        font.family: "monospace"
                        font.pixelSize: 10
                        color: root.secondary
                        wrapMode: TextEdit.Wrap
                    }
                }
            }
        }
    }
}
