import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The "Host Control" pane of the Tools tab: the switch for the whole
// feature, the accessibility bus's state with "Turn on", the approvals
// that persist (each with its revoke button), "Add app…" and "Revoke all".
ColumnLayout {
    id: pane

    required property HostControlSettingsViewModel viewModel
    readonly property color secondary: "#8E8E93"
    readonly property color accentGold: "#C89B3C"

    spacing: 12

    Component.onCompleted: viewModel.refreshAccessibilityStatus()

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "Tovimble can read and drive your desktop apps through the accessibility bus (AT-SPI) and synthetic input (XTest). You must approve each app before the agent can touch it, and every action it takes in an app is asked of you in the chat first. Approvals listed here persist across launches."
            font.pixelSize: 11
            color: pane.secondary
        }

        Switch {
            objectName: "hostControlSwitch"
            text: "Let the agent use my desktop apps"
            checked: pane.viewModel.hostControlEnabled
            onToggled: pane.viewModel.hostControlEnabled = checked
        }

        Label {
            objectName: "hostControlUnavailable"
            Layout.fillWidth: true
            visible: pane.viewModel.unavailableReason !== ""
            wrapMode: Text.Wrap
            text: pane.viewModel.unavailableReason
            font.pixelSize: 11
            color: "#FF9500"
        }

        // The accessibility bus's state.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: statusRow.implicitHeight + 16
            radius: 6
            color: Qt.rgba(0.56, 0.56, 0.58, 0.08)
            RowLayout {
                id: statusRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8
                readonly property bool granted: pane.viewModel.accessibilityStatus === "on"
                Label {
                    text: SymbolGlyphs.glyph(statusRow.granted ? "checkmark.shield.fill" : "exclamationmark.shield.fill")
                    color: statusRow.granted ? "#34C759" : "#FF9500"
                    font.pixelSize: 14
                }
                Label {
                    objectName: "accessibilityStatusText"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    text: {
                        switch (pane.viewModel.accessibilityStatus) {
                        case "on": return "Accessibility bus is on"
                        case "readable": return "Accessibility bus is running and apps on it can be read; turn it on for apps that join it only then (those built with Qt)"
                        case "off": return "Accessibility bus is off: apps built with Qt keep their controls hidden from the agent"
                        case "unreachable": return "Accessibility bus cannot be reached (install at-spi2-core)"
                        default: return "Checking the accessibility bus…"
                        }
                    }
                }
                Button {
                    objectName: "grantAccessibilityButton"
                    visible: pane.viewModel.accessibilityStatus === "off" || pane.viewModel.accessibilityStatus === "readable"
                    text: "Turn on…"
                    palette.button: pane.accentGold
                    onClicked: pane.viewModel.requestAccessibilityAccess()
                }
            }
        }
    }

    RowLayout {
        spacing: 8
        Button {
            objectName: "addHostAppButton"
            text: SymbolGlyphs.glyph("plus.circle") + "  Add app…"
            font.pixelSize: 12
            font.weight: Font.Medium
            palette.button: pane.accentGold
            onClicked: {
                pane.viewModel.openAddSheet()
                addSheet.open()
            }
        }
        Button {
            objectName: "revokeAllButton"
            text: SymbolGlyphs.glyph("xmark.shield") + "  Revoke all"
            font.pixelSize: 12
            font.weight: Font.Medium
            enabled: pane.viewModel.canRevokeAll
            palette.buttonText: enabled ? "#FF3B30" : pane.secondary
            onClicked: pane.viewModel.revokeAll()
        }
        Item { Layout.fillWidth: true }
    }

    // The approvals, or the empty state.
    ColumnLayout {
        objectName: "hostApprovals"
        Layout.fillWidth: true
        visible: pane.viewModel.approvals.length > 0
        spacing: 6
        Repeater {
            model: pane.viewModel.approvals
            delegate: Rectangle {
                id: row
                required property var modelData
                objectName: "approval_" + modelData.bundleID
                Layout.fillWidth: true
                implicitHeight: rowContent.implicitHeight + 16
                radius: 6
                color: Qt.rgba(0.56, 0.56, 0.58, 0.06)
                RowLayout {
                    id: rowContent
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 10
                    Rectangle {
                        implicitWidth: 22
                        implicitHeight: 22
                        radius: 5
                        color: row.modelData.isAppleScript ? "transparent" : Qt.rgba(0.78, 0.61, 0.24, 0.25)
                        Label {
                            anchors.centerIn: parent
                            text: row.modelData.isAppleScript ? SymbolGlyphs.glyph("applescript") : row.modelData.initial
                            font.pixelSize: row.modelData.isAppleScript ? 16 : 12
                            font.bold: !row.modelData.isAppleScript
                            color: pane.secondary
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: row.modelData.displayName
                            font.pixelSize: 13
                            font.weight: Font.Medium
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.modelData.bundleID
                            font.family: "monospace"
                            font.pixelSize: 10
                            color: pane.secondary
                        }
                    }
                    ToolButton {
                        objectName: "revoke_" + row.modelData.bundleID
                        text: SymbolGlyphs.glyph("xmark.circle.fill")
                        flat: true
                        ToolTip.visible: hovered
                        ToolTip.text: "Revoke approval"
                        onClicked: pane.viewModel.revoke(row.modelData.bundleID)
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "hostApprovalsEmpty"
        Layout.fillWidth: true
        visible: pane.viewModel.approvals.length === 0
        implicitHeight: emptyColumn.implicitHeight + 32
        radius: 8
        color: Qt.rgba(0.56, 0.56, 0.58, 0.05)
        ColumnLayout {
            id: emptyColumn
            anchors.centerIn: parent
            width: parent.width - 32
            spacing: 6
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: SymbolGlyphs.glyph("lock.shield")
                font.pixelSize: 24
                color: Qt.rgba(0.56, 0.56, 0.58, 0.5)
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "No apps approved"
                font.pixelSize: 12
                color: pane.secondary
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Click Add app… to allow Tovimble to drive a specific desktop app. The agent never asks for an app itself: an app it may not use is refused."
                font.pixelSize: 10
                color: Qt.rgba(0.56, 0.56, 0.58, 0.7)
            }
        }
    }

    Popup {
        id: addSheet
        objectName: "hostAddAppSheet"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        padding: 0
        contentItem: Loader {
            active: addSheet.visible
            sourceComponent: HostControlAddAppSheet {
                viewModel: pane.viewModel
                onDone: addSheet.close()
            }
        }
    }
}
