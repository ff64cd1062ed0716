import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// "Approve desktop apps": switches for the running apps, the AppleScript
// entry and a desktop-file id typed by hand. Each change is in effect and
// saved at once, so the sheet has "Done" and no cancel.
Pane {
    id: sheet

    required property HostControlSettingsViewModel viewModel
    readonly property color secondary: "#8E8E93"
    readonly property color accentGold: "#C89B3C"
    signal done()

    implicitWidth: 480
    padding: 20

    ColumnLayout {
        width: parent.width
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            Label { text: "Approve desktop apps"; font.pixelSize: 17; font.bold: true }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "hostAddAppDone"
                text: "Done"
                palette.highlight: sheet.accentGold
                onClicked: sheet.done()
            }
        }

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "Pick from the apps running now, or type a desktop-file id directly. Toggle AppleScript on to let the agent submit scripts for checking (scripts cannot run on this system)."
            font.pixelSize: 11
            color: sheet.secondary
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: scriptRow.implicitHeight + 16
            radius: 6
            color: Qt.rgba(0.56, 0.56, 0.58, 0.08)
            RowLayout {
                id: scriptRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8
                Label {
                    Layout.preferredWidth: 22
                    horizontalAlignment: Text.AlignHCenter
                    text: SymbolGlyphs.glyph("applescript")
                    color: sheet.secondary
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { Layout.fillWidth: true; text: "AppleScript execution"; font.pixelSize: 13; font.weight: Font.Medium }
                    Label { Layout.fillWidth: true; text: "Enables host_applescript"; font.pixelSize: 10; color: sheet.secondary }
                }
                Switch {
                    objectName: "appleScriptSwitch"
                    checked: sheet.viewModel.appleScriptApproved
                    onToggled: sheet.viewModel.setAppleScriptApproval(checked)
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Label { text: "Add by desktop-file id"; font.pixelSize: 12; font.weight: Font.Medium }
            RowLayout {
                Layout.fillWidth: true
                TextField {
                    objectName: "manualBundleIDField"
                    Layout.fillWidth: true
                    placeholderText: "org.gnome.TextEditor.desktop"
                    font.family: "monospace"
                    font.pixelSize: 12
                    text: sheet.viewModel.manualBundleID
                    onTextEdited: sheet.viewModel.manualBundleID = text
                }
                Button {
                    objectName: "manualBundleIDAdd"
                    text: "Add"
                    enabled: sheet.viewModel.canAddManual
                    onClicked: sheet.viewModel.addManualBundleID()
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }

        Label { text: "Running apps"; font.pixelSize: 12; font.weight: Font.Medium }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: Math.min(280, Math.max(appList.contentHeight + 8, 40))
            radius: 6
            color: Qt.rgba(0.56, 0.56, 0.58, 0.05)
            ListView {
                id: appList
                objectName: "runningAppsList"
                anchors.fill: parent
                anchors.margins: 4
                clip: true
                spacing: 4
                model: sheet.viewModel.runningApps
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: RowLayout {
                    id: appRow
                    required property var modelData
                    objectName: "runningApp_" + modelData.bundleID
                    width: ListView.view.width
                    spacing: 10
                    Item { implicitWidth: 0 }
                    Rectangle {
                        implicitWidth: 20
                        implicitHeight: 20
                        radius: 4
                        color: Qt.rgba(0.78, 0.61, 0.24, 0.25)
                        Label {
                            anchors.centerIn: parent
                            text: appRow.modelData.initial
                            font.pixelSize: 11
                            font.bold: true
                            color: sheet.secondary
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        Layout.bottomMargin: 4
                        spacing: 1
                        Label { Layout.fillWidth: true; text: appRow.modelData.name; font.pixelSize: 12; font.weight: Font.Medium }
                        Label {
                            Layout.fillWidth: true
                            text: appRow.modelData.bundleID
                            font.family: "monospace"
                            font.pixelSize: 9
                            color: sheet.secondary
                            elide: Text.ElideMiddle
                        }
                    }
                    Switch {
                        objectName: "approveSwitch_" + appRow.modelData.bundleID
                        checked: appRow.modelData.isApproved
                        onToggled: sheet.viewModel.setAppApproval(appRow.modelData.bundleID, checked)
                    }
                }
            }
            Label {
                anchors.centerIn: parent
                visible: appList.count === 0
                text: "No desktop apps with a window are running."
                font.pixelSize: 11
                color: sheet.secondary
            }
        }
    }
}
