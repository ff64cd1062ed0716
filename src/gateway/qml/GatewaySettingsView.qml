import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The gateway's own sheet: the master switch, one card per platform with
// its credentials, Connect or Disconnect, a test and the platform's state.
Item {
    id: view

    required property GatewaySettingsViewModel viewModel
    readonly property color secondary: "#8E8E93"
    readonly property color accentGold: viewModel.accentGold
    signal done()

    implicitWidth: 560
    implicitHeight: 620

    Component.onCompleted: viewModel.loadTokens()

    // "#RRGGBB" with an opacity in front ("26" is 15 %).
    function faded(hex, alphaHex) { return "#" + alphaHex + hex.substring(1) }
    function statusColor(status) {
        if (status === "connected") return "#34C759"
        if (status === "connecting") return "#FF9500"
        if (status === "error") return "#FF3B30"
        return "#8E8E93"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 8
            Label { text: SymbolGlyphs.glyph("bubble.left.and.bubble.right"); color: view.accentGold; font.pixelSize: 18 }
            Label { text: "Chat Platforms"; font.pixelSize: 20; font.bold: true }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "gatewayDone"
                text: "Done"
                accent: view.accentGold
                onClicked: view.done()
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#22000000" }

        ScrollView {
            id: scroller
            objectName: "gatewayScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn

            ColumnLayout {
                width: scroller.availableWidth - 32
                x: 16
                spacing: 20

                Item { implicitHeight: 4 }
                Switch {
                    objectName: "gatewayEnabledSwitch"
                    text: "Enable Platform Gateway"
                    checked: view.viewModel.isEnabled
                    onToggled: view.viewModel.isEnabled = checked
                }
                Label {
                    Layout.fillWidth: true
                    visible: view.viewModel.isEnabled
                    wrapMode: Text.Wrap
                    text: view.viewModel.allowedUsersNote
                    font.pixelSize: 11
                    color: view.secondary
                }

                Repeater {
                    model: view.viewModel.isEnabled ? view.viewModel.platforms : []
                    delegate: Rectangle {
                        id: card
                        required property var modelData
                        readonly property string platform: modelData.id
                        readonly property int revision: view.viewModel.revision
                        readonly property string status: revision >= 0 ? view.viewModel.status(platform) : ""
                        readonly property bool connected: revision >= 0 && view.viewModel.isConnected(platform)
                        objectName: "gatewayCard_" + platform
                        Layout.fillWidth: true
                        implicitHeight: cardColumn.implicitHeight + 24
                        radius: 8
                        color: palette.alternateBase

                        ColumnLayout {
                            id: cardColumn
                            x: 12
                            y: 12
                            width: card.width - 24
                            spacing: 10

                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 6
                                Label {
                                    Layout.preferredWidth: 20
                                    horizontalAlignment: Text.AlignHCenter
                                    text: SymbolGlyphs.glyph(card.modelData.symbol)
                                    color: view.accentGold
                                }
                                Label { text: card.modelData.title; font.pixelSize: 15; font.bold: true }
                                Item { Layout.fillWidth: true }
                                Rectangle {
                                    objectName: "gatewayBadge_" + card.platform
                                    implicitWidth: badgeRow.implicitWidth + 12
                                    implicitHeight: badgeRow.implicitHeight + 6
                                    radius: height / 2
                                    color: view.faded(view.statusColor(card.status), "26")
                                    RowLayout {
                                        id: badgeRow
                                        anchors.centerIn: parent
                                        spacing: 4
                                        Rectangle { implicitWidth: 6; implicitHeight: 6; radius: 3; color: view.statusColor(card.status) }
                                        Label {
                                            text: card.status.charAt(0).toUpperCase() + card.status.slice(1)
                                            font.pixelSize: 9
                                            font.weight: Font.Medium
                                        }
                                    }
                                }
                            }
                            Label {
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: card.modelData.help
                                font.pixelSize: 11
                                color: view.secondary
                            }
                            Label {
                                objectName: "gatewayStatusDetail_" + card.platform
                                Layout.fillWidth: true
                                readonly property string detail: card.revision >= 0 ? view.viewModel.statusDetail(card.platform) : ""
                                visible: detail !== ""
                                wrapMode: Text.Wrap
                                text: detail
                                font.pixelSize: 11
                                color: "#FF3B30"
                            }
                            Label {
                                Layout.fillWidth: true
                                visible: !card.modelData.available
                                wrapMode: Text.Wrap
                                text: "This platform's connection is not available in this version yet; its credentials are kept for it."
                                font.pixelSize: 11
                                color: "#FF9500"
                            }
                            Repeater {
                                model: card.modelData.fields
                                delegate: ColumnLayout {
                                    id: fieldBox
                                    required property var modelData
                                    Layout.fillWidth: true
                                    spacing: 6
                                    Label {
                                        visible: fieldBox.modelData.label !== ""
                                        text: fieldBox.modelData.label
                                        font.pixelSize: 10
                                        font.weight: Font.Medium
                                        color: view.secondary
                                    }
                                    TextField {
                                        objectName: "gatewayField_" + fieldBox.modelData.item
                                        Layout.fillWidth: true
                                        placeholderText: fieldBox.modelData.placeholder
                                        echoMode: fieldBox.modelData.secure ? TextInput.Password : TextInput.Normal
                                        font.family: "monospace"
                                        font.pixelSize: 12
                                        text: view.viewModel.revision >= 0 ? view.viewModel.fieldValue(fieldBox.modelData.item) : ""
                                        onTextEdited: view.viewModel.setFieldValue(fieldBox.modelData.item, text)
                                    }
                                }
                            }
                            Label { text: "Allowed user IDs"; font.pixelSize: 10; font.weight: Font.Medium; color: view.secondary }
                            TextField {
                                objectName: "gatewayAllowed_" + card.platform
                                Layout.fillWidth: true
                                placeholderText: "Nobody yet: add the user IDs that may talk to the agent, separated by commas"
                                font.family: "monospace"
                                font.pixelSize: 12
                                text: view.viewModel.allowedUsers(card.platform)
                                onEditingFinished: view.viewModel.setAllowedUsers(card.platform, text)
                            }
                            RowLayout {
                                spacing: 8
                                Button {
                                    objectName: "gatewayConnect_" + card.platform
                                    text: card.connected ? "Disconnect" : "Connect"
                                    font.pixelSize: 12
                                    enabled: card.revision >= 0 && view.viewModel.canConnect(card.platform)
                                    onClicked: view.viewModel.toggleConnection(card.platform)
                                }
                                Button {
                                    objectName: "gatewayTest_" + card.platform
                                    // The symbol alone does not say what the button does: a word beside it.
                                    text: (view.viewModel.isTesting ? "…" : SymbolGlyphs.glyph("stethoscope")) + " Test"
                                    font.pixelSize: 12
                                    enabled: card.revision >= 0 && view.viewModel.canTest(card.platform)
                                    hoverEnabled: true
                                    ToolTip.visible: hovered
                                    ToolTip.text: "Test connection"
                                    ToolTip.delay: 500
                                    Accessible.name: "Test connection"
                                    onClicked: view.viewModel.testPlatform(card.platform)
                                }
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "gatewayTestResult"
                    visible: view.viewModel.hasTestResult
                    Layout.fillWidth: true
                    implicitHeight: resultRow.implicitHeight + 16
                    radius: 6
                    color: view.faded(view.viewModel.testSucceeded ? "#34C759" : "#FF3B30", "1A")
                    RowLayout {
                        id: resultRow
                        x: 8
                        y: 8
                        width: parent.width - 16
                        Label {
                            text: SymbolGlyphs.glyph(view.viewModel.testSucceeded ? "checkmark.circle.fill" : "xmark.circle.fill")
                            color: view.viewModel.testSucceeded ? "#34C759" : "#FF3B30"
                        }
                        Label {
                            objectName: "gatewayTestResultText"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: view.viewModel.testResult
                            font.pixelSize: 12
                        }
                    }
                }
                Item { implicitHeight: 8 }
            }
        }
    }
}
