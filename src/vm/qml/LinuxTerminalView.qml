import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The Linux app's window: the guest's status with Boot and Shutdown, where
// the boot images go when they are missing, the guest's console and a raw
// console command line.
Rectangle {
    id: root

    required property VMLinuxApp linuxApp
    readonly property alias viewModel: vm
    property bool autoScroll: true
    readonly property color secondary: "#8E8E93"
    readonly property color green: "#34C759"

    implicitWidth: 600
    implicitHeight: 400
    color: "black"

    LinuxTerminalViewModel {
        id: vm
        linuxApp: root.linuxApp
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // 1. Header
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 12
            color: Qt.rgba(0x2D / 255, 0x2D / 255, 0x2D / 255, 0.15)
            RowLayout {
                id: header
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                anchors.topMargin: 6
                anchors.bottomMargin: 6
                spacing: 8
                Rectangle {
                    objectName: "statusDot"
                    width: 8
                    height: 8
                    radius: 4
                    color: vm.statusColor
                }
                Label {
                    objectName: "statusText"
                    text: vm.statusText
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: root.secondary
                }
                Label {
                    objectName: "errorText"
                    visible: vm.errorMessage !== ""
                    Layout.maximumWidth: 260
                    text: vm.errorMessage
                    font.pixelSize: 10
                    color: "#FF3B30"
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "setupInfoButton"
                    visible: vm.showsSetupInfo
                    text: "Setup Info"
                    font.pixelSize: 11
                    onClicked: vm.showSetupInfo()
                }
                Button {
                    objectName: "bootButton"
                    visible: vm.showsBoot
                    text: "Boot"
                    font.pixelSize: 11
                    palette.button: root.green
                    palette.buttonText: "white"
                    onClicked: vm.bootVM()
                }
                Button {
                    objectName: "shutdownButton"
                    visible: vm.showsShutdown
                    text: "Shutdown"
                    font.pixelSize: 11
                    palette.button: "#FF3B30"
                    palette.buttonText: "white"
                    onClicked: vm.shutdownVM()
                }
                CheckBox {
                    objectName: "autoScrollToggle"
                    text: "Auto-scroll"
                    font.pixelSize: 10
                    palette.windowText: root.secondary
                    checked: root.autoScroll
                    onToggled: root.autoScroll = checked
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

        // 3. Main area: the console, or the idle panel
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: console
                objectName: "console"
            // Opens on the newest lines.
            Component.onCompleted: Qt.callLater(positionViewAtEnd)
                anchors.fill: parent
                visible: vm.showsConsole
                clip: true
                leftMargin: 8
                rightMargin: 8
                topMargin: 8
                bottomMargin: 8
                model: vm.console
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: TextEdit {
                    required property string line
                    required property color lineColor
                    width: ListView.view.width - 16
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    text: line
                    color: lineColor
                    font.family: "monospace"
                    font.pixelSize: 12
                }
                onCountChanged: {
                    if (root.autoScroll && count > 0)
                        Qt.callLater(console.positionViewAtEnd)
                }
            }

            ColumnLayout {
                objectName: "idlePanel"
                anchors.fill: parent
                visible: !vm.showsConsole
                spacing: 16
                Item { Layout.fillHeight: true }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: SymbolGlyphs.glyph("desktopcomputer")
                    font.pixelSize: 44
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.5)
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Linux Virtual Machine"
                    font.pixelSize: 20
                    font.weight: Font.Medium
                    color: Qt.rgba(1, 1, 1, 0.7)
                }
                Label {
                    objectName: "readyText"
                    Layout.alignment: Qt.AlignHCenter
                    visible: vm.isReady
                    text: "Ready to boot. Click Boot or let the AI start it automatically."
                    font.pixelSize: 11
                    color: Qt.rgba(1, 1, 1, 0.4)
                }
                ColumnLayout {
                    objectName: "setupNotice"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    visible: !vm.isReady
                    spacing: 6
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Setup required — place boot images in:"
                        font.pixelSize: 11
                        color: Qt.rgba(1, 1, 1, 0.5)
                    }
                    TextEdit {
                        objectName: "imageFolder"
                        Layout.alignment: Qt.AlignHCenter
                        readOnly: true
                        selectByMouse: true
                        text: vm.vmDirectory
                        font.family: "monospace"
                        font.pixelSize: 10
                        color: Qt.rgba(1, 0.58, 0, 0.8)
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Need: vmlinuz (kernel) + rootfs.img (disk image)"
                        font.pixelSize: 11
                        color: Qt.rgba(1, 1, 1, 0.4)
                    }
                    Button {
                        objectName: "openFolderButton"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Open Folder in File Manager"
                        font.pixelSize: 11
                        onClicked: vm.openImageFolder()
                    }
                }
                Item { Layout.fillHeight: true }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

        // 5. Input line
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: inputRow.implicitHeight + 16
            color: Qt.rgba(0, 0, 0, 0.8)
            RowLayout {
                id: inputRow
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                spacing: 6
                Label { text: "$"; font.family: "monospace"; font.pixelSize: 12; color: root.green }
                TextField {
                    objectName: "commandField"
                    Layout.fillWidth: true
                    enabled: vm.isRunning
                    placeholderText: "Enter command..."
                    placeholderTextColor: Qt.rgba(0.5, 0.5, 0.5, 0.6)
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: "white"
                    background: null
                    leftPadding: 0
                    text: vm.inputText
                    onTextChanged: vm.inputText = text
                    onAccepted: vm.submitCommand()
                }
                ToolButton {
                    objectName: "submitButton"
                    enabled: vm.isRunning && vm.inputText !== ""
                    flat: true
                    background: null
                    contentItem: Label {
                        text: SymbolGlyphs.glyph("return")
                        font.pixelSize: 13
                        color: parent.enabled ? "white" : Qt.rgba(0.5, 0.5, 0.5, 0.5)
                    }
                    onClicked: vm.submitCommand()
                }
            }
        }
    }
}
