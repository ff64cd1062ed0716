import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The VM readiness panel: bridge state, boot images, shared folder, boot
// log and the Boot, Restart and Refresh controls. Shown as a sheet.
WorkspaceWindow {
    id: root

    required property VMReadinessViewModel viewModel
    signal done()

    implicitWidth: 500
    implicitHeight: 520
    width: 500
    height: 520

    // System symbol names to glyphs until the app has its icon table.
    readonly property var glyphs: ({
        "checkmark.circle.fill": "\u2714",
        "xmark.circle.fill": "\u2716",
        "exclamationmark.triangle.fill": "\u26A0",
        "stop.circle": "\u25A0",
        "arrow.triangle.2.circlepath": "\u27F3",
        "play.fill": "\u25B6",
        "arrow.clockwise": "\u21BB"
    })
    readonly property color secondary: WorkspacePalette.secondaryText
    readonly property color green: WorkspacePalette.green
    readonly property color orange: WorkspacePalette.orange
    readonly property color red: WorkspacePalette.red

    component SectionTitle: Label {
        font.pixelSize: 11
        font.capitalization: Font.AllUppercase
        color: root.secondary
    }

    component AssetRow: RowLayout {
        property bool present
        property string label
        property string detail
        property string detailName
        spacing: 8
        Label {
            Layout.preferredWidth: 16
            horizontalAlignment: Text.AlignHCenter
            text: root.glyphs[parent.present ? "checkmark.circle.fill" : "xmark.circle.fill"]
            color: parent.present ? root.green : root.red
        }
        Label { text: parent.label; font.pixelSize: 13 }
        Item { Layout.fillWidth: true }
        Label {
            objectName: parent.detailName
            text: parent.detail
            font.pixelSize: 12
            font.family: "monospace"
            color: root.secondary
        }
    }

    Component.onCompleted: viewModel.checkDiskAssets()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            ColumnLayout {
                spacing: 2
                Label { text: "VM Readiness"; font.pixelSize: 15; font.bold: true }
                Label { text: "Linux virtual machine status and controls"; font.pixelSize: 11; color: root.secondary }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "doneButton"
                text: "Done"
                onClicked: root.done()
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: WorkspacePalette.separator }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            contentWidth: availableWidth

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 16

                // Status
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 8
                    SectionTitle { text: "Status" }
                    RowLayout {
                        spacing: 12
                        Rectangle {
                            width: 40
                            height: 40
                            radius: 20
                            color: Qt.rgba(root.viewModel.stateColor.r, root.viewModel.stateColor.g,
                                           root.viewModel.stateColor.b, 0.15)
                            Label {
                                anchors.centerIn: parent
                                text: root.glyphs[root.viewModel.stateIcon]
                                font.pixelSize: 18
                                color: root.viewModel.stateColor
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                objectName: "statusTitle"
                                text: root.viewModel.stateTitle
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                            }
                            Label {
                                objectName: "statusDetail"
                                Layout.fillWidth: true
                                text: root.viewModel.stateDetail
                                wrapMode: Text.Wrap
                                font.pixelSize: 12
                                color: root.secondary
                            }
                            Label {
                                objectName: "accelerationText"
                                Layout.fillWidth: true
                                visible: text.length > 0
                                text: root.viewModel.accelerationText
                                wrapMode: Text.Wrap
                                font.pixelSize: 12
                                color: root.secondary
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        visible: root.viewModel.warningText.length > 0
                        spacing: 8
                        Label {
                            objectName: "warningText"
                            Layout.fillWidth: true
                            text: "\u26A0 " + root.viewModel.warningText
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            color: root.orange
                        }
                        Button {
                            objectName: "repairButton"
                            text: root.viewModel.isRepairing ? "Repairing\u2026" : "Repair"
                            visible: root.viewModel.canRepair || root.viewModel.isRepairing
                            enabled: root.viewModel.canRepair
                            onClicked: root.viewModel.repair()
                        }
                    }
                }

                Rectangle { Layout.fillWidth: true; height: 1; color: WorkspacePalette.separator }

                // Boot assets
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 8
                    SectionTitle { text: "Boot Assets" }
                    AssetRow {
                        Layout.fillWidth: true
                        present: root.viewModel.kernelPresent
                        label: "Kernel (vmlinuz)"
                        detail: present ? "Present" : "Missing"
                        detailName: "kernelDetail"
                    }
                    AssetRow {
                        Layout.fillWidth: true
                        present: root.viewModel.rootfsPresent
                        label: "Root FS (rootfs.img)"
                        detail: present ? root.viewModel.rootfsSizeMB + " MB" : "Missing"
                        detailName: "rootfsDetail"
                    }
                    // The health check's "How to Install" leads here.
                    Label {
                        objectName: "bootImagesAdvice"
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: root.viewModel.bootImagesAdvice
                        font.family: "monospace"
                        font.pixelSize: 10
                        color: root.viewModel.bootImagesBuildFailed ? root.red : root.secondary
                        wrapMode: Text.WrapAnywhere
                    }
                }

                Rectangle { Layout.fillWidth: true; height: 1; color: WorkspacePalette.separator }

                // Shared folder
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 8
                    SectionTitle { text: "Shared Folder" }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            Layout.preferredWidth: 16
                            horizontalAlignment: Text.AlignHCenter
                            objectName: "sharedFolderIcon"
                            text: root.glyphs[root.viewModel.sharedFolderIcon]
                            color: root.viewModel.sharedFolderColor
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                objectName: "sharedFolderState"
                                text: root.viewModel.sharedFolderState
                                font.pixelSize: 13
                            }
                            Label {
                                objectName: "sharedFolderUsage"
                                visible: root.viewModel.sharedFolderUsage !== ""
                                text: root.viewModel.sharedFolderUsage
                                font.pixelSize: 11
                                color: root.viewModel.sharedFolderFull ? root.red : root.secondary
                            }
                            Label {
                                objectName: "sharedFolderPath"
                                Layout.fillWidth: true
                                visible: root.viewModel.sharedFolderPath !== ""
                                text: root.viewModel.sharedFolderPath
                                font.pixelSize: 11
                                font.family: "monospace"
                                color: root.secondary
                                elide: Text.ElideMiddle
                                maximumLineCount: 1
                            }
                        }
                        Button {
                            objectName: "revealButton"
                            visible: root.viewModel.sharedFolderPresent
                            text: "Reveal"
                            font.pixelSize: 11
                            onClicked: root.viewModel.reveal()
                        }
                    }
                }

                Rectangle { Layout.fillWidth: true; height: 1; color: WorkspacePalette.separator }

                // Boot log
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        SectionTitle { text: "Boot Log" }
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "copyButton"
                            visible: root.viewModel.bootLogs.length > 0
                            flat: true
                            text: "Copy"
                            font.pixelSize: 11
                            onClicked: root.viewModel.copyBootLogs()
                        }
                    }
                    Label {
                        objectName: "bootLogEmpty"
                        visible: root.viewModel.bootLogs.length === 0
                        text: "No boot logs available. Boot the VM to see logs."
                        font.pixelSize: 12
                        color: root.secondary
                        topPadding: 8
                        bottomPadding: 8
                    }
                    Rectangle {
                        objectName: "bootLogBox"
                        visible: root.viewModel.bootLogs.length > 0
                        Layout.fillWidth: true
                        Layout.preferredHeight: 100
                        radius: 6
                        color: WorkspacePalette.textBackground
                        ListView {
                            objectName: "bootLogList"
                            anchors.fill: parent
                            anchors.margins: 8
                            clip: true
                            spacing: 1
                            model: root.viewModel.bootLogs.slice(-50)
                            delegate: Label {
                                required property string modelData
                                width: ListView.view.width
                                text: modelData
                                font.pixelSize: 10
                                font.family: "monospace"
                                color: root.secondary
                                elide: Text.ElideRight
                            }
                        }
                    }
                }

                Rectangle { Layout.fillWidth: true; height: 1; color: WorkspacePalette.separator }

                // Controls
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.bottomMargin: 16
                    spacing: 8
                    SectionTitle { text: "Controls" }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        PrimaryButton {
                            objectName: "bootButton"
                            enabled: root.viewModel.canBoot
                            accent: root.green
                            // Dark words on the green: light ones read at 1.6:1.
                            palette.buttonText: WorkspacePalette.windowBackground
                            palette.brightText: WorkspacePalette.windowBackground
                            palette.highlightedText: WorkspacePalette.windowBackground
                            text: root.glyphs["play.fill"] + "  " + root.viewModel.bootTitle
                            onClicked: root.viewModel.boot()
                        }
                        Button {
                            objectName: "restartButton"
                            enabled: root.viewModel.canRestart
                            onClicked: root.viewModel.restart()
                            contentItem: RowLayout {
                                spacing: 4
                                BusyIndicator {
                                    objectName: "restartSpinner"
                                    visible: root.viewModel.isRebooting
                                    running: visible
                                    Layout.preferredWidth: 16
                                    Layout.preferredHeight: 16
                                }
                                Label {
                                    visible: !root.viewModel.isRebooting
                                    text: root.glyphs["arrow.clockwise"]
                                }
                                Label { text: "Restart" }
                            }
                        }
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "refreshButton"
                            flat: true
                            text: "Refresh"
                            palette.buttonText: root.secondary
                            onClicked: root.viewModel.refresh()
                        }
                    }
                }
            }
        }
    }
}
