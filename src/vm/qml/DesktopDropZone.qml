import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Tovimble

// Lays file transfer between this computer and the workspace over the
// desktop: files dropped on it go into the workspace folder of their kind
// (a file over 100 MB only after a question), the round buttons upload
// chosen files and export the workspace's files into a folder, and the
// close button leaves the workspace. Banners at the top report each
// outcome and go by themselves.
Item {
    id: zone

    required property VMState vmState
    // The app objects (the coordinator), for the desktop's windows.
    property var apps: null
    property DesktopFileTransfer transfer: apps ? apps.fileTransfer : null
    readonly property alias viewModel: zoneModel
    readonly property alias desktopView: desktopView
    signal done()

    implicitWidth: 900
    implicitHeight: 600

    DesktopDropZoneViewModel {
        id: zoneModel
        transfer: zone.transfer
        vmState: zone.vmState
    }

    // Below the desktop: a drop on a window that takes files is that
    // window's; anywhere else it is the desktop's.
    DropArea {
        id: dropArea
        objectName: "desktopDropArea"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: (drag) => { drag.accepted = drag.hasUrls }
        onDropped: (drop) => {
            if (!drop.hasUrls)
                return
            drop.accept(Qt.CopyAction)
            zoneModel.handleDrop(drop.urls)
        }
    }

    DesktopView {
        id: desktopView
        objectName: "desktopView"
        anchors.fill: parent
        vmState: zone.vmState
        apps: zone.apps
        onFilesDroppedOnWindow: (appID, urls) => zoneModel.handleWindowDrop(appID, urls)
    }

    // The invitation to drop, while files hover over the desktop.
    Rectangle {
        objectName: "dropOverlay"
        anchors.fill: parent
        visible: dropArea.containsDrag
        color: Qt.rgba(0, 0, 0, 0.3)
        Rectangle {
            anchors.centerIn: parent
            width: panel.implicitWidth + 80
            height: panel.implicitHeight + 80
            radius: 20
            color: Qt.rgba(1, 1, 1, 0.18)
            border.width: 2
            border.color: Qt.rgba(1, 1, 1, 0.5)
            Column {
                id: panel
                anchors.centerIn: parent
                spacing: 12
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: SymbolGlyphs.glyph("arrow.down.doc.fill")
                    font.pixelSize: 48
                    color: "white"
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Drop files to upload"
                    font.pixelSize: 22
                    font.weight: Font.DemiBold
                    color: "white"
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Files will be saved to your virtual filesystem"
                    font.pixelSize: 11
                    color: Qt.rgba(1, 1, 1, 0.7)
                }
            }
        }
    }

    component Banner: Rectangle {
        id: banner
        property string message
        property string symbolName
        property color symbolColor
        property real topPadding: 20
        anchors.horizontalCenter: parent.horizontalCenter
        y: message !== "" ? topPadding : -height - 10
        visible: opacity > 0
        opacity: message !== "" ? 1 : 0
        Behavior on y { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
        Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
        width: bannerRow.implicitWidth + 32
        height: bannerRow.implicitHeight + 20
        radius: height / 2
        color: Qt.rgba(1, 1, 1, 0.85)
        border.width: 1
        border.color: Qt.rgba(0, 0, 0, 0.08)
        // The text stays while the banner leaves.
        property string shown
        onMessageChanged: if (message !== "") shown = message
        Row {
            id: bannerRow
            anchors.centerIn: parent
            spacing: 8
            Label {
                text: SymbolGlyphs.glyph(banner.symbolName)
                color: banner.symbolColor
                font.pixelSize: 13
            }
            Label {
                objectName: "bannerText"
                text: banner.shown
                font.pixelSize: 12
                font.weight: Font.Medium
                color: "#1C1C1E"
            }
        }
    }
    Banner {
        objectName: "uploadFeedbackBanner"
        message: zoneModel.uploadFeedback
        symbolName: "checkmark.circle.fill"
        symbolColor: "#34C759"
    }
    Banner {
        objectName: "uploadErrorBanner"
        message: zoneModel.uploadError
        symbolName: "exclamationmark.triangle.fill"
        symbolColor: "#FF9500"
    }
    Banner {
        objectName: "exportFeedbackBanner"
        message: zoneModel.exportFeedback
        symbolName: "checkmark.circle.fill"
        symbolColor: "#007AFF"
        topPadding: 62
    }
    Banner {
        objectName: "exportErrorBanner"
        message: zoneModel.exportError
        symbolName: "exclamationmark.triangle.fill"
        symbolColor: "#FF9500"
        topPadding: 62
    }

    component CircleButton: AbstractButton {
        id: circle
        property string symbolName
        property color fill
        property string help
        property real diameter: 36
        width: diameter
        height: diameter
        hoverEnabled: true
        ToolTip.visible: hovered && help !== ""
        ToolTip.text: help
        ToolTip.delay: 500
        background: Rectangle {
            radius: width / 2
            color: circle.fill
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.6)
            Rectangle {
                z: -1
                anchors.fill: parent
                anchors.topMargin: 2
                anchors.bottomMargin: -2
                radius: width / 2
                color: Qt.rgba(0, 0, 0, 0.2)
            }
        }
        contentItem: Label {
            text: SymbolGlyphs.glyph(circle.symbolName)
            color: "white"
            font.pixelSize: circle.diameter * 0.5
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    CircleButton {
        objectName: "closeWorkspaceButton"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 16
        diameter: 28
        symbolName: "xmark"
        fill: "#48484A"
        help: "Close workspace"
        onClicked: zone.done()
    }

    Column {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 20
        anchors.bottomMargin: 80
        spacing: 10
        CircleButton {
            objectName: "exportButton"
            symbolName: "square.and.arrow.up"
            fill: "#4A90D9"
            help: zoneModel.exportBoundText
            enabled: !zoneModel.isExporting
            opacity: zoneModel.isExporting ? 0.5 : 1
            onClicked: exportDialog.open()
        }
        CircleButton {
            objectName: "uploadButton"
            symbolName: "plus"
            fill: "#E95420"
            help: "Upload files to virtual filesystem"
            onClicked: uploadDialog.open()
        }
    }

    FileDialog {
        id: uploadDialog
        objectName: "uploadDialog"
        title: "Select files to upload to the virtual filesystem"
        fileMode: FileDialog.OpenFiles
        onAccepted: zoneModel.uploadChosenFiles(selectedFiles)
    }
    FolderDialog {
        id: exportDialog
        objectName: "exportDialog"
        title: "Choose a folder to export workspace files into"
        acceptLabel: "Export Here"
        currentFolder: SaveLocations.defaultFolder()
        // The folder shown is the one chosen until the person picks one in
        // it: "Export Here" stays usable inside an empty folder.
        onCurrentFolderChanged: selectedFolder = currentFolder
        onAccepted: zoneModel.exportTo(selectedFolder)
    }

    Dialog {
        id: largeFileDialog
        objectName: "largeFileDialog"
        title: "Upload large file?"
        anchors.centerIn: parent
        modal: true
        visible: zoneModel.showLargeFileAlert
        closePolicy: Popup.CloseOnEscape
        Label {
            objectName: "largeFileMessage"
            text: zoneModel.largeFileMessage
            wrapMode: Text.Wrap
            width: Math.min(implicitWidth, 380)
        }
        footer: DialogButtonBox {
            Button {
                objectName: "largeFileCancel"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "largeFileUpload"
                text: "Upload"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: zoneModel.confirmLargeFiles()
        onRejected: zoneModel.cancelLargeFiles()
    }
}
