import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The Workspace window: what the agent filed by kind. Pick a kind on the
// left, its files (newest first) in the middle, the chosen file's preview
// on the right.
WorkspaceWindow {
    id: root

    required property VMState vmState
    readonly property alias model: browser
    readonly property color secondary: WorkspacePalette.secondaryText

    WorkspaceAppViewModel {
        id: browser
        vmState: root.vmState
    }

    SplitView {
        anchors.fill: parent

        ColumnLayout {
            SplitView.minimumWidth: 160
            SplitView.preferredWidth: 180
            SplitView.maximumWidth: 220
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 8
                Label {
                    text: "Workspace"
                    font.pixelSize: 14
                    font.bold: true
                    color: WorkspacePalette.text
                }
                Item { Layout.fillWidth: true }
                ToolButton {
                    objectName: "workspaceRefresh"
                    flat: true
                    contentItem: Label { text: SymbolGlyphs.glyph("arrow.clockwise"); font.pixelSize: 11; color: WorkspacePalette.text }
                    ToolTip.visible: hovered
                    ToolTip.text: "Refresh"
                    onClicked: browser.reload()
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }
            ListView {
                objectName: "workspaceKinds"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: browser.kinds
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "workspaceKind_" + modelData.kind
                    width: ListView.view.width
                    highlighted: browser.selectedKind === modelData.kind
                    background: Rectangle {
                        radius: 6
                        anchors.fill: parent
                        anchors.leftMargin: 6
                        anchors.rightMargin: 6
                        color: parent.highlighted ? WorkspacePalette.selection
                                                  : parent.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
                    }
                    contentItem: Row {
                        spacing: 8
                        Label {
                            width: 24
                            horizontalAlignment: Text.AlignHCenter
                            text: SymbolGlyphs.glyph(modelData.symbol)
                            font.pixelSize: 13
                            color: WorkspacePalette.text
                        }
                        Label { text: modelData.label; font.pixelSize: 13; color: WorkspacePalette.text }
                    }
                    onClicked: browser.selectedKind = modelData.kind
                }
            }
        }

        ColumnLayout {
            SplitView.minimumWidth: 200
            SplitView.preferredWidth: 240
            SplitView.maximumWidth: 320
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: fileHeader.implicitHeight + 12
                color: WorkspacePalette.controlBackground
                RowLayout {
                    id: fileHeader
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 6
                    Label {
                        text: SymbolGlyphs.glyph(browser.kindSymbol)
                        font.pixelSize: 11
                        color: root.secondary
                    }
                    Label {
                        objectName: "workspaceKindTitle"
                        text: browser.kindLabel
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: WorkspacePalette.text
                    }
                    Item { Layout.fillWidth: true }
                    BusyIndicator {
                        visible: browser.isLoading
                        running: visible
                        implicitWidth: 16
                        implicitHeight: 16
                    }
                    Label {
                        objectName: "workspaceCount"
                        visible: !browser.isLoading
                        text: browser.entryCount
                        font.pixelSize: 11
                        color: root.secondary
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                Column {
                    objectName: "workspaceError"
                    visible: browser.loadError !== ""
                    anchors.centerIn: parent
                    width: parent.width - 24
                    spacing: 6
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: SymbolGlyphs.glyph("exclamationmark.triangle")
                        font.pixelSize: 20
                        color: WorkspacePalette.orange
                    }
                    Label {
                        objectName: "workspaceErrorText"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: browser.loadError
                        font.pixelSize: 11
                        color: root.secondary
                    }
                }

                ListView {
                    objectName: "workspaceFiles"
                    anchors.fill: parent
                    anchors.topMargin: 4
                    anchors.bottomMargin: 4
                    visible: browser.loadError === "" && (browser.entryCount > 0 || browser.isLoading)
                    clip: true
                    model: browser.entries
                    ScrollBar.vertical: ScrollBar {}
                    delegate: Rectangle {
                        required property var modelData
                        objectName: "workspaceFile"
                        width: ListView.view.width
                        height: fileRow.implicitHeight + 8
                        color: browser.selectedPath === modelData.path
                               ? Qt.rgba(0x0A / 255, 0x84 / 255, 0xFF / 255, 0.15) : "transparent"
                        Row {
                            id: fileRow
                            x: 10
                            y: 4
                            spacing: 8
                            Label {
                                width: 14
                                text: SymbolGlyphs.glyph("doc")
                                font.pixelSize: 11
                                color: root.secondary
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Column {
                                spacing: 1
                                Label { text: modelData.name; font.pixelSize: 12; color: WorkspacePalette.text }
                                Label {
                                    visible: modelData.sizeText !== ""
                                    text: modelData.sizeText
                                    font.pixelSize: 10
                                    color: root.secondary
                                }
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: browser.selectedPath = modelData.path
                        }
                    }
                }

                Column {
                    objectName: "workspaceEmpty"
                    visible: browser.loadError === "" && browser.entryCount === 0 && !browser.isLoading
                    anchors.centerIn: parent
                    spacing: 6
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: SymbolGlyphs.glyph(browser.kindSymbol)
                        font.pixelSize: 22
                        color: root.secondary
                        opacity: 0.4
                    }
                    Label {
                        objectName: "workspaceEmptyText"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Nothing in " + browser.kindLabel + " yet"
                        font.pixelSize: 11
                        color: root.secondary
                    }
                }
            }
        }

        Item {
            SplitView.fillWidth: true
            Loader {
                anchors.fill: parent
                sourceComponent: browser.selectedPath !== "" ? previewComponent : null
            }
            FilePreviewPlaceholder {
                objectName: "workspacePlaceholder"
                anchors.fill: parent
                textColor: WorkspacePalette.secondaryText
                visible: browser.selectedPath === ""
                systemImage: browser.kindSymbol
                title: "Select a file in " + browser.kindLabel
            }
        }
    }

    Component {
        id: previewComponent
        FilePreviewView {
            vmState: root.vmState
            vmPath: browser.selectedPath
            thumbnail: false
            maxDimension: 1600
            showsHeader: true
        }
    }
}
