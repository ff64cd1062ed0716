import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The browser window: back, an address field that takes an address or a
// search, and the page as the browser app holds it. Every action is one of
// the app's own tools, so the person and the agent drive one browser.
WorkspaceWindow {
    id: root

    required property VMBrowserApp browserApp
    // What the person typed; follows the app's address whenever that changes.
    property string addressText: ""
    readonly property color secondary: WorkspacePalette.secondaryText

    function submit() {
        const text = root.addressText.trim()
        if (text.length === 0)
            return
        if (text.startsWith("http://") || text.startsWith("https://"))
            root.browserApp.runTool("browser_navigate", { url: text })
        else
            root.browserApp.runTool("browser_search", { query: text })
    }
    function navigateBack() {
        root.browserApp.runTool("browser_back", {})
    }

    Connections {
        target: root.browserApp
        function onCurrentURLChanged() { root.addressText = root.browserApp.currentURL }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: toolbar.implicitHeight + 16
            color: WorkspacePalette.controlBackground
            RowLayout {
                id: toolbar
                anchors.fill: parent
                anchors.margins: 8
                spacing: 6
                ToolButton {
                    objectName: "backButton"
                    flat: true
                    background: null
                    enabled: root.browserApp.historyCount > 0
                    contentItem: Label {
                        text: SymbolGlyphs.glyph("chevron.left")
                        color: parent.enabled ? WorkspacePalette.text : WorkspacePalette.secondaryText
                        font.pixelSize: 16
                    }
                    onClicked: root.navigateBack()
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: addressRow.implicitHeight + 10
                    radius: 6
                    color: WorkspacePalette.separator
                    RowLayout {
                        id: addressRow
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 8
                        anchors.topMargin: 5
                        anchors.bottomMargin: 5
                        spacing: 4
                        Label {
                            objectName: "addressSymbol"
                            text: SymbolGlyphs.glyph(root.browserApp.isLoading ? "arrow.2.circlepath" : "globe")
                            color: root.secondary
                            font.pixelSize: 11
                        }
                        TextField {
                            id: addressField
                            objectName: "addressField"
                            Layout.fillWidth: true
                            background: null
                            padding: 0
                            text: root.addressText
                            placeholderText: "Enter URL or search..."
                            placeholderTextColor: root.secondary
                            color: WorkspacePalette.text
                            font.pixelSize: 12
                            selectByMouse: true
                            onTextEdited: root.addressText = text
                            onAccepted: root.submit()
                        }
                    }
                }
                ToolButton {
                    objectName: "goButton"
                    flat: true
                    background: null
                    contentItem: Label { text: SymbolGlyphs.glyph("arrow.right"); color: WorkspacePalette.text; font.pixelSize: 14 }
                    onClicked: root.submit()
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: WorkspacePalette.separator }

        // Loading, the page, or the empty tab.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                objectName: "loadingState"
                anchors.centerIn: parent
                visible: root.browserApp.isLoading
                spacing: 8
                BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: parent.visible }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Loading..."; color: root.secondary }
            }

            ScrollView {
                objectName: "pageView"
                anchors.fill: parent
                visible: !root.browserApp.isLoading && root.browserApp.currentContent.length > 0
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                contentWidth: availableWidth
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    Label {
                        objectName: "pageTitle"
                        Layout.fillWidth: true
                        Layout.margins: 12
                        Layout.bottomMargin: 4
                        visible: root.browserApp.currentTitle.length > 0 && root.browserApp.currentTitle !== "New Tab"
                        text: root.browserApp.currentTitle
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: WorkspacePalette.text
                        wrapMode: Text.Wrap
                    }
                    TextEdit {
                        objectName: "pageText"
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.bottomMargin: 12
                        readOnly: true
                        selectByMouse: true
                        text: root.browserApp.currentContent
                        font.family: "monospace"
                        font.pixelSize: 12
                        color: WorkspacePalette.text
                        wrapMode: TextEdit.Wrap
                    }
                }
            }

            ColumnLayout {
                objectName: "emptyState"
                anchors.centerIn: parent
                visible: !root.browserApp.isLoading && root.browserApp.currentContent.length === 0
                spacing: 12
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: SymbolGlyphs.glyph("globe")
                    font.pixelSize: 36
                    color: Qt.rgba(0.56, 0.56, 0.58, 0.3)
                }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Enter a URL or search term"; color: root.secondary }
            }
        }
    }
}
