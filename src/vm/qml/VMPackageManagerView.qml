import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The Packages window: Installed (the guest's tools with their "AI"
// switch and a remove button, and the packages installed here), Browse
// (the catalogue by category) and Search (the guest's package lists, each
// hit installable). Every button is the agent's own packages_* tool call.
WorkspaceWindow {
    id: view

    required property VMPackageManagerApp packageApp
    readonly property alias viewModel: vm
    readonly property color accent: WorkspacePalette.accent
    readonly property color secondary: WorkspacePalette.secondaryText
    readonly property color green: WorkspacePalette.green

    implicitWidth: 600
    implicitHeight: 400

    PackageManagerViewModel {
        id: vm
        packageApp: view.packageApp
    }

    component PackageTab: AbstractButton {
        id: tab
        property int index
        property string symbolName
        readonly property bool selected: vm.selectedTab === index
        onClicked: vm.selectedTab = index
        padding: 0
        contentItem: Rectangle {
            implicitWidth: tabRow.implicitWidth + 24
            implicitHeight: tabRow.implicitHeight + 12
            radius: 6
            color: tab.selected ? Qt.rgba(0.04, 0.52, 1, 0.15) : "transparent"
            Row {
                id: tabRow
                anchors.centerIn: parent
                spacing: 4
                Label {
                    text: SymbolGlyphs.glyph(tab.symbolName)
                    font.pixelSize: 10
                    color: tab.selected ? view.accent : view.secondary
                }
                Label {
                    text: tab.text
                    font.pixelSize: 11
                    font.weight: tab.selected ? Font.DemiBold : Font.Normal
                    color: tab.selected ? view.accent : view.secondary
                }
            }
        }
    }

    component EmptyState: Column {
        property string symbolName
        property string title
        property string subtitle
        spacing: 8
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: SymbolGlyphs.glyph(parent.symbolName)
            font.pixelSize: 32
            color: view.secondary
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: parent.title
            font.pixelSize: 13
            font.weight: Font.Medium
            color: view.secondary
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: parent.subtitle
            font.pixelSize: 11
            color: view.secondary
            horizontalAlignment: Text.AlignHCenter
        }
    }

    component RowFrame: Rectangle {
        default property alias content: rowLayout.data
        width: parent ? parent.width : 0
        implicitHeight: rowLayout.implicitHeight + 12
        radius: 6
        color: WorkspacePalette.controlBackground
        RowLayout {
            id: rowLayout
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            anchors.topMargin: 6
            anchors.bottomMargin: 6
            spacing: 10
        }
    }

    component SmallButton: AbstractButton {
        id: small
        property color fill: view.accent
        implicitWidth: label.implicitWidth + 20
        implicitHeight: label.implicitHeight + 8
        opacity: enabled ? 1 : 0.5
        background: Rectangle { radius: 4; color: small.fill }
        contentItem: Label {
            id: label
            text: small.text
            font.pixelSize: 10
            font.weight: Font.Medium
            color: "white"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: tabBar.implicitHeight + 8
            color: WorkspacePalette.controlBackground
            RowLayout {
                id: tabBar
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                spacing: 0
                PackageTab { objectName: "installedTab"; index: 0; text: "Installed"; symbolName: "checkmark.circle.fill" }
                PackageTab { objectName: "browseTab"; index: 1; text: "Browse"; symbolName: "square.grid.2x2" }
                PackageTab { objectName: "searchTab"; index: 2; text: "Search"; symbolName: "magnifyingglass" }
                Item { Layout.fillWidth: true }
                BusyIndicator {
                    objectName: "workingSpinner"
                    visible: vm.isWorking
                    running: visible
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                    Layout.rightMargin: 12
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: WorkspacePalette.separator }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: vm.selectedTab

            // Installed
            Item {
                EmptyState {
                    objectName: "noToolsInstalled"
                    anchors.centerIn: parent
                    visible: vm.installedTools.length === 0 && vm.installedPackages.length === 0
                    symbolName: "shippingbox"
                    title: "No Tools Installed"
                    subtitle: "Browse the catalog or search for packages to install."
                }
                ScrollView {
                    anchors.fill: parent
                    visible: !(vm.installedTools.length === 0 && vm.installedPackages.length === 0)
                    contentWidth: availableWidth
                    Column {
                        x: 12
                        y: 12
                        width: parent.width - 24
                        spacing: 4
                        Repeater {
                            model: vm.installedTools
                            delegate: RowFrame {
                                required property var modelData
                                objectName: "installedRow_" + modelData.id
                                Label {
                                    Layout.preferredWidth: 24
                                    horizontalAlignment: Text.AlignHCenter
                                    text: SymbolGlyphs.glyph(modelData.symbol)
                                    font.pixelSize: 14
                                    color: view.accent
                                }
                                Column {
                                    Layout.fillWidth: true
                                    spacing: 1
                                    Label { text: modelData.displayName; font.pixelSize: 12; font.weight: Font.Medium }
                                    Label { text: modelData.binaryName; font.pixelSize: 10; font.family: "monospace"; color: view.secondary }
                                }
                                Switch {
                                    objectName: "aiSwitch"
                                    text: SymbolGlyphs.glyph("brain") + " AI"
                                    font.pixelSize: 9
                                    checked: modelData.isAgentUsable
                                    onToggled: vm.setAgentUsable(modelData.id, checked)
                                }
                                ToolButton {
                                    objectName: "uninstallButton"
                                    text: SymbolGlyphs.glyph("trash")
                                    font.pixelSize: 10
                                    palette.buttonText: WorkspacePalette.red
                                    hoverEnabled: true
                                    ToolTip.visible: hovered
                                    ToolTip.text: "Uninstall " + modelData.displayName
                                    onClicked: vm.uninstall(modelData.binaryName)
                                }
                            }
                        }
                        Repeater {
                            model: vm.installedPackages
                            delegate: RowFrame {
                                required property string modelData
                                objectName: "installedPackage_" + modelData
                                Label {
                                    Layout.preferredWidth: 24
                                    horizontalAlignment: Text.AlignHCenter
                                    text: SymbolGlyphs.glyph("shippingbox")
                                    font.pixelSize: 14
                                    color: view.accent
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: modelData
                                    font.pixelSize: 12
                                    font.weight: Font.Medium
                                }
                                ToolButton {
                                    objectName: "uninstallButton"
                                    text: SymbolGlyphs.glyph("trash")
                                    font.pixelSize: 10
                                    hoverEnabled: true
                                    ToolTip.visible: hovered
                                    ToolTip.text: "Uninstall " + modelData
                                    onClicked: vm.uninstall(modelData)
                                }
                            }
                        }
                    }
                }
            }

            // Browse
            ScrollView {
                contentWidth: availableWidth
                Column {
                    x: 12
                    y: 12
                    width: parent.width - 24
                    spacing: 16
                    Repeater {
                        model: vm.catalogSections
                        delegate: Column {
                            id: section
                            required property var modelData
                            objectName: "section_" + modelData.key
                            width: parent.width
                            spacing: 6
                            Row {
                                spacing: 6
                                Label { text: SymbolGlyphs.glyph(section.modelData.symbol); font.pixelSize: 12; font.bold: true; color: view.accent }
                                Label { objectName: "sectionTitle"; text: section.modelData.title; font.pixelSize: 13; font.bold: true }
                            }
                            Repeater {
                                model: section.modelData.tools
                                delegate: RowFrame {
                                    required property var modelData
                                    objectName: "catalogRow_" + modelData.id
                                    Label {
                                        Layout.preferredWidth: 24
                                        horizontalAlignment: Text.AlignHCenter
                                        text: SymbolGlyphs.glyph(modelData.symbol)
                                        font.pixelSize: 14
                                        color: modelData.isInstalled ? view.green : view.secondary
                                    }
                                    Column {
                                        Layout.fillWidth: true
                                        spacing: 1
                                        Row {
                                            spacing: 4
                                            Label { text: modelData.displayName; font.pixelSize: 12; font.weight: Font.Medium }
                                            Rectangle {
                                                objectName: "installedBadge"
                                                visible: modelData.isInstalled
                                                anchors.verticalCenter: parent.verticalCenter
                                                width: badge.implicitWidth + 8
                                                height: badge.implicitHeight + 2
                                                radius: 3
                                                color: Qt.rgba(0.2, 0.78, 0.35, 0.2)
                                                Label { id: badge; anchors.centerIn: parent; text: "INSTALLED"; font.pixelSize: 7; font.bold: true; color: view.green }
                                            }
                                        }
                                        Label {
                                            width: parent.width
                                            text: modelData.description
                                            font.pixelSize: 10
                                            color: view.secondary
                                            wrapMode: Text.Wrap
                                            maximumLineCount: 2
                                            elide: Text.ElideRight
                                        }
                                        Label {
                                            text: modelData.installCommand
                                            font.pixelSize: 9
                                            font.family: "monospace"
                                            color: view.secondary
                                        }
                                    }
                                    Label {
                                        visible: modelData.isInstalled
                                        text: SymbolGlyphs.glyph("checkmark.circle.fill")
                                        font.pixelSize: 14
                                        color: view.green
                                    }
                                    SmallButton {
                                        objectName: "installButton"
                                        visible: !modelData.isInstalled
                                        text: "Install"
                                        enabled: !vm.isWorking
                                        onClicked: vm.install(modelData.id)
                                    }
                                }
                            }
                        }
                    }
                }
            }

            // Search
            ColumnLayout {
                spacing: 0
                Rectangle {
                    Layout.fillWidth: true
                    Layout.margins: 12
                    implicitHeight: searchRow.implicitHeight + 20
                    radius: 6
                    color: WorkspacePalette.textBackground
                    border.width: 1
                    border.color: WorkspacePalette.separator
                    RowLayout {
                        id: searchRow
                        anchors.fill: parent
                        anchors.margins: 10
                        spacing: 8
                        Label { text: SymbolGlyphs.glyph("magnifyingglass"); color: view.secondary }
                        TextField {
                            objectName: "searchField"
                            Layout.fillWidth: true
                            placeholderText: "Search packages (apk/apt)..."
                            background: null
                            text: vm.searchQuery
                            onTextEdited: vm.searchQuery = text
                            onAccepted: vm.runSearch()
                        }
                        BusyIndicator {
                            visible: vm.isSearching
                            running: visible
                            Layout.preferredWidth: 18
                            Layout.preferredHeight: 18
                        }
                        Button {
                            objectName: "searchButton"
                            visible: !vm.isSearching
                            text: "Search"
                            enabled: vm.searchQuery !== ""
                            onClicked: vm.runSearch()
                        }
                    }
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: WorkspacePalette.separator }
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    EmptyState {
                        anchors.centerIn: parent
                        visible: vm.searchResults === ""
                        symbolName: "magnifyingglass"
                        title: "Search Packages"
                        subtitle: "Type a query to search the VM's package repositories."
                    }
                    ScrollView {
                        anchors.fill: parent
                        visible: vm.searchResults !== ""
                        contentWidth: availableWidth
                        Column {
                            x: 12
                            y: 12
                            width: parent.width - 24
                            spacing: 4
                            Repeater {
                                model: vm.searchHits
                                delegate: RowFrame {
                                    required property var modelData
                                    objectName: "searchHit_" + modelData.name
                                    Column {
                                        Layout.fillWidth: true
                                        Label { text: modelData.name; font.pixelSize: 12; font.weight: Font.Medium; font.family: "monospace" }
                                        Label { width: parent.width; text: modelData.description; font.pixelSize: 10; color: view.secondary; elide: Text.ElideRight }
                                    }
                                    SmallButton {
                                        objectName: "installButton"
                                        text: "Install"
                                        enabled: !vm.isWorking
                                        onClicked: vm.install(modelData.name)
                                    }
                                }
                            }
                            TextEdit {
                                objectName: "searchResultsText"
                                visible: vm.searchHits.length === 0
                                width: parent.width
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                text: vm.searchResults
                                font.pixelSize: 11
                                font.family: "monospace"
                                color: WorkspacePalette.text
                            }
                        }
                    }
                }
            }
        }
    }
}
