import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The "Local Network Access" section: the server's switch, its address,
// the pairing PIN with its renewal (or, once wrong guesses retired it, that
// pairing waits for a new one), the addresses locked out for wrong tries
// and when each may pair again, the certificate's fingerprint and the
// paired devices with "Unpair".
ColumnLayout {
    id: section

    required property LocalServerSectionViewModel server
    readonly property color secondary: "#8E8E93"
    readonly property color gold: "#C89B3C"

    spacing: 10

    Switch {
        objectName: "localServerSwitch"
        text: "Enable local server"
        checked: section.server.enabled
        onToggled: section.server.enabled = checked
    }
    Switch {
        objectName: "localServerNetworkSwitch"
        text: "Allow devices on the local network (otherwise this computer only)"
        checked: section.server.allowsNetwork
        onToggled: section.server.allowsNetwork = checked
    }
    Label {
        objectName: "localServerError"
        visible: section.server.startError !== ""
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: section.server.startError
        color: "#FF3B30"
        font.pixelSize: 11
    }

    Rectangle {
        objectName: "localServerDetails"
        visible: section.server.isRunning
        Layout.fillWidth: true
        implicitHeight: details.implicitHeight + 20
        radius: 8
        color: palette.base
        ColumnLayout {
            id: details
            anchors.fill: parent
            anchors.margins: 10
            spacing: 8
            RowLayout {
                spacing: 6
                Label { text: "URL:"; font.pixelSize: 12; color: section.secondary }
                TextEdit {
                    objectName: "localServerURL"
                    text: section.server.serverURL
                    readOnly: true
                    selectByMouse: true
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: 13
                    color: section.gold
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Label { text: "PIN:"; font.pixelSize: 12; color: section.secondary }
                Label {
                    objectName: "localServerPIN"
                    visible: !section.server.pairingPaused
                    text: section.server.currentPIN
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: 24
                    font.bold: true
                    font.letterSpacing: 4
                    color: section.gold
                }
                Label {
                    objectName: "localServerPairingPaused"
                    visible: section.server.pairingPaused
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "Pairing is paused: too many wrong PINs were tried. Generate a new PIN to pair a device."
                    font.pixelSize: 12
                    color: "#FF9500"
                }
                Item { Layout.fillWidth: true; visible: !section.server.pairingPaused }
                ToolButton {
                    objectName: "localServerRenewPIN"
                    text: SymbolGlyphs.glyph("arrow.clockwise")
                    ToolTip.visible: hovered
                    ToolTip.text: "Generate new PIN"
                    onClicked: section.server.renewPIN()
                }
            }
            ColumnLayout {
                objectName: "localServerLockouts"
                visible: section.server.lockouts.length > 0
                Layout.fillWidth: true
                spacing: 2
                Repeater {
                    model: section.server.lockouts
                    delegate: Label {
                        required property var modelData
                        objectName: "lockout_" + modelData.address
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "Too many tries from " + modelData.address
                              + ": pairing from there is possible again at " + modelData.until + "."
                        font.pixelSize: 11
                        color: "#FF9500"
                    }
                }
                Label {
                    objectName: "localServerMoreLockouts"
                    visible: section.server.moreLockouts > 0
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: section.server.moreLockouts === 1 ? "Also 1 more address, possible again sooner."
                          : "Also " + section.server.moreLockouts + " more addresses, each possible again sooner."
                    font.pixelSize: 11
                    color: "#FF9500"
                }
            }
            ColumnLayout {
                visible: section.server.certFingerprint !== ""
                Layout.fillWidth: true
                spacing: 4
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: section.secondary; opacity: 0.3 }
                Label { text: "Cert fingerprint (SHA-256)"; font.pixelSize: 11; font.weight: Font.Medium; color: section.secondary }
                TextEdit {
                    objectName: "localServerFingerprint"
                    Layout.fillWidth: true
                    text: section.server.certFingerprint
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: 10
                    color: section.secondary
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "Verify this matches the fingerprint shown on your phone before entering the PIN."
                    font.pixelSize: 10
                    color: section.secondary
                }
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Open the URL on your phone (same WiFi) and enter the PIN. The connection is TLS-encrypted; your phone will warn about the self-signed certificate the first time — verify the fingerprint above and proceed."
                font.pixelSize: 11
                color: section.secondary
            }
        }
    }

    ColumnLayout {
        objectName: "pairedDevices"
        visible: section.server.isRunning && section.server.devices.length > 0
        Layout.fillWidth: true
        spacing: 4
        Label { text: "Paired Devices"; font.pixelSize: 12; font.weight: Font.Medium; color: section.secondary }
        Repeater {
            model: section.server.devices
            delegate: RowLayout {
                id: row
                required property var modelData
                Layout.fillWidth: true
                Layout.topMargin: 2
                Layout.bottomMargin: 2
                spacing: 8
                Label { text: "📱"; font.pixelSize: 11; color: section.gold }
                Label { objectName: "deviceName"; text: row.modelData.name; font.pixelSize: 12 }
                Item { Layout.fillWidth: true }
                Label { text: row.modelData.lastSeen; font.pixelSize: 10; color: section.secondary }
                ToolButton {
                    objectName: "unpair_" + row.modelData.id
                    text: SymbolGlyphs.glyph("xmark.circle")
                    palette.buttonText: Qt.rgba(1, 0.23, 0.19, 0.7)
                    ToolTip.visible: hovered
                    ToolTip.text: "Unpair"
                    onClicked: section.server.unpair(row.modelData.id)
                }
            }
        }
    }
}
