import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Imports a custom tool from a manifest URL: warns about what imported
// tools can do, downloads and checks the manifest, and shows it for review
// before anything is installed.
Pane {
    id: sheet

    required property ImportToolViewModel viewModel
    readonly property color secondary: "#8E8E93"
    readonly property color orange: "#FF9500"

    signal done()

    objectName: "importToolView"
    implicitWidth: 500
    padding: 20
    focus: true

    // Return downloads, Escape closes; both only while no review is up.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.visible && !sheet.viewModel.hasPreview && sheet.viewModel.canDownload
        onActivated: sheet.viewModel.download()
    }
    Shortcut {
        sequence: "Escape"
        enabled: sheet.visible && !sheet.viewModel.hasPreview
        onActivated: sheet.done()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            Label {
                text: "Import Custom Tool"
                font.pixelSize: 17
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "closeImportButton"
                text: SymbolGlyphs.glyph("xmark.circle.fill")
                palette.buttonText: sheet.secondary
                onClicked: sheet.done()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: warning.implicitHeight + 24
            radius: 8
            color: Qt.rgba(1, 0.58, 0, 0.12)
            border.color: Qt.rgba(1, 0.58, 0, 0.4)
            border.width: 1
            ColumnLayout {
                id: warning
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8
                RowLayout {
                    spacing: 8
                    Label {
                        text: SymbolGlyphs.glyph("exclamationmark.triangle.fill")
                        color: sheet.orange
                    }
                    Label {
                        text: "Only import tools from sources you trust."
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                    }
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "Imported tools can make network requests and access data you provide. Always review the manifest before installing."
                    font.pixelSize: 11
                    color: sheet.secondary
                }
                RowLayout {
                    spacing: 4
                    Label {
                        text: "For verified official tools, visit"
                        font.pixelSize: 11
                        color: sheet.secondary
                    }
                    Label {
                        objectName: "officialToolsLink"
                        text: "<a href=\"https://" + sheet.viewModel.officialToolsHost + "\">"
                              + sheet.viewModel.officialToolsHost + "</a>"
                        textFormat: Text.StyledText
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        onLinkActivated: link => Qt.openUrlExternally(link)
                    }
                }
            }
        }

        Label {
            text: "Manifest URL"
            font.pixelSize: 11
            color: sheet.secondary
        }
        TextField {
            id: urlField
            objectName: "manifestURLField"
            Layout.fillWidth: true
            placeholderText: "https://example.com/tools/my-tool.json"
            enabled: !sheet.viewModel.isDownloading
            text: sheet.viewModel.url
            onTextEdited: sheet.viewModel.url = text
            Component.onCompleted: forceActiveFocus()
        }

        Rectangle {
            objectName: "importErrorBox"
            Layout.fillWidth: true
            visible: sheet.viewModel.errorText.length > 0
            implicitHeight: errorLabel.implicitHeight + 16
            radius: 6
            color: Qt.rgba(1, 0.23, 0.19, 0.08)
            Label {
                id: errorLabel
                objectName: "importErrorText"
                anchors.fill: parent
                anchors.margins: 8
                wrapMode: Text.Wrap
                text: sheet.viewModel.errorText
                font.pixelSize: 11
                color: "#FF3B30"
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancelImportButton"
                text: "Cancel"
                onClicked: sheet.done()
            }
            PrimaryButton {
                objectName: "downloadButton"
                enabled: sheet.viewModel.canDownload
                implicitWidth: Math.max(implicitContentWidth + leftPadding + rightPadding, 30)
                text: sheet.viewModel.isDownloading ? "" : "Download && Review"
                onClicked: sheet.viewModel.download()
                BusyIndicator {
                    anchors.centerIn: parent
                    running: sheet.viewModel.isDownloading
                    visible: running
                    scale: 0.6
                }
            }
        }
    }

    Popup {
        id: review
        objectName: "importPreviewSheet"
        onVisibleChanged: SheetStack.setShown(review, visible)
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 0
        closePolicy: Popup.NoAutoClose
        visible: sheet.viewModel.hasPreview
        contentItem: Loader {
            active: review.visible
            focus: true
            sourceComponent: ImportPreviewSheet {
                preview: sheet.viewModel.preview
                onConfirm: secret => {
                    if (sheet.viewModel.confirmInstall(secret))
                        sheet.done()
                }
                onCancel: sheet.viewModel.cancelPreview()
            }
        }
    }
}
