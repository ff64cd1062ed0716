import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The review of a downloaded manifest before it is installed: who
// published it, what it is, the safety checks, its key and its actions.
// It installs nothing itself: confirm and cancel go back to the import sheet.
Pane {
    id: sheet

    // ManifestPreviewWrapper::toVariantMap of the manifest under review.
    required property var preview
    readonly property color secondary: "#8E8E93"
    readonly property color orange: "#FF9500"
    readonly property bool official: preview.isOfficialSource === true
    readonly property color badgeColor: official ? "#34C759" : orange

    signal confirm(string secret)
    signal cancel()

    objectName: "importPreviewView"
    implicitWidth: 560
    implicitHeight: 640
    padding: 0
    focus: true

    function methodColor(method) {
        switch (method) {
        case "GET": return "#007AFF"
        case "POST": return "#34C759"
        case "PUT": return "#FF9500"
        case "DELETE": return "#FF3B30"
        default: return "#D4A800"
        }
    }

    // Return installs only from the official source: an unverified
    // manifest is installed by a deliberate click, never by a stray key.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.visible && sheet.official
        onActivated: sheet.confirm(keyField.text)
    }
    Shortcut {
        sequence: "Escape"
        enabled: sheet.visible
        onActivated: sheet.cancel()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 20
            Layout.bottomMargin: 12
            Label {
                text: "Review & Install"
                font.pixelSize: 17
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "closePreviewButton"
                text: SymbolGlyphs.glyph("xmark.circle.fill")
                palette.buttonText: sheet.secondary
                onClicked: sheet.cancel()
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }

        ScrollView {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn

            ColumnLayout {
                width: scroller.availableWidth - 40
                x: 20
                y: 20
                spacing: 16

                // Source badge.
                Rectangle {
                    objectName: "sourceBadge"
                    Layout.fillWidth: true
                    implicitHeight: badgeRow.implicitHeight + 24
                    radius: 8
                    color: Qt.rgba(sheet.badgeColor.r, sheet.badgeColor.g, sheet.badgeColor.b, 0.12)
                    border.color: Qt.rgba(sheet.badgeColor.r, sheet.badgeColor.g, sheet.badgeColor.b, 0.4)
                    border.width: 1
                    RowLayout {
                        id: badgeRow
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 10
                        Label {
                            text: SymbolGlyphs.glyph(sheet.official ? "checkmark.seal.fill" : "exclamationmark.shield.fill")
                            font.pixelSize: 18
                            color: sheet.badgeColor
                        }
                        ColumnLayout {
                            spacing: 2
                            Label {
                                objectName: "sourceTitle"
                                text: sheet.official ? "Official Source" : "Unverified Source"
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                                color: sheet.badgeColor
                            }
                            Label {
                                objectName: "sourceHost"
                                text: sheet.preview.sourceHost
                                font.pixelSize: 11
                                font.family: "DejaVu Sans Mono"
                                color: sheet.secondary
                            }
                        }
                        Item { Layout.fillWidth: true }
                    }
                }

                // Summary.
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: summary.implicitHeight + 24
                    radius: 8
                    color: Qt.rgba(0.56, 0.56, 0.58, 0.06)
                    ColumnLayout {
                        id: summary
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 6
                        Label {
                            text: sheet.preview.name
                            font.pixelSize: 16
                            font.bold: true
                        }
                        Label {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: sheet.preview.description
                            font.pixelSize: 12
                            color: sheet.secondary
                        }
                        RowLayout {
                            spacing: 12
                            opacity: 0.85
                            Label {
                                text: SymbolGlyphs.glyph("tag") + " v" + sheet.preview.version
                                font.pixelSize: 10
                                color: sheet.secondary
                            }
                            Label {
                                text: SymbolGlyphs.glyph("network") + " " + sheet.preview.endpointHost
                                font.pixelSize: 10
                                color: sheet.secondary
                            }
                            Label {
                                objectName: "actionCount"
                                text: SymbolGlyphs.glyph("wrench.adjustable") + " " + sheet.preview.actionCountText
                                font.pixelSize: 10
                                color: sheet.secondary
                            }
                        }
                    }
                }

                // Safety checks.
                Rectangle {
                    objectName: "safetyChecks"
                    Layout.fillWidth: true
                    visible: sheet.preview.warnings.length > 0
                    implicitHeight: checks.implicitHeight + 24
                    radius: 8
                    color: Qt.rgba(1, 0.58, 0, 0.1)
                    border.color: Qt.rgba(1, 0.58, 0, 0.35)
                    border.width: 1
                    ColumnLayout {
                        id: checks
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 6
                        RowLayout {
                            Label {
                                text: SymbolGlyphs.glyph("exclamationmark.triangle.fill")
                                color: sheet.orange
                            }
                            Label {
                                text: "Safety checks"
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                            }
                        }
                        Repeater {
                            model: sheet.preview.warnings
                            delegate: RowLayout {
                                required property string modelData
                                Layout.fillWidth: true
                                spacing: 6
                                Label {
                                    Layout.alignment: Qt.AlignTop
                                    text: "•"
                                    color: sheet.orange
                                }
                                Label {
                                    Layout.fillWidth: true
                                    wrapMode: Text.Wrap
                                    text: parent.modelData
                                    font.pixelSize: 11
                                }
                            }
                        }
                    }
                }

                // The key the tool needs, kept in the keyring only.
                ColumnLayout {
                    Layout.fillWidth: true
                    visible: sheet.preview.needsKey === true
                    spacing: 4
                    Label {
                        text: sheet.preview.keyLabel || ""
                        font.pixelSize: 11
                        color: sheet.secondary
                    }
                    TextField {
                        id: keyField
                        objectName: "previewKeyField"
                        Layout.fillWidth: true
                        echoMode: TextInput.Password
                        placeholderText: "Stored in your keyring — never in the manifest"
                    }
                }

                // Actions.
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Label {
                        text: "ACTIONS"
                        font.pixelSize: 11
                        font.bold: true
                        color: sheet.secondary
                    }
                    Repeater {
                        model: sheet.preview.actions
                        delegate: Rectangle {
                            id: actionRow
                            required property var modelData
                            Layout.fillWidth: true
                            implicitHeight: actionContent.implicitHeight + 16
                            radius: 6
                            color: Qt.rgba(0.56, 0.56, 0.58, 0.05)
                            RowLayout {
                                id: actionContent
                                anchors.fill: parent
                                anchors.margins: 8
                                spacing: 8
                                Rectangle {
                                    Layout.alignment: Qt.AlignTop
                                    readonly property color tint: sheet.methodColor(actionRow.modelData.method)
                                    implicitWidth: methodLabel.implicitWidth + 12
                                    implicitHeight: methodLabel.implicitHeight + 4
                                    radius: 4
                                    color: Qt.rgba(tint.r, tint.g, tint.b, 0.2)
                                    Label {
                                        id: methodLabel
                                        anchors.centerIn: parent
                                        text: actionRow.modelData.method
                                        font.pixelSize: 9
                                        font.bold: true
                                        font.family: "DejaVu Sans Mono"
                                        color: parent.tint
                                    }
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label {
                                        text: actionRow.modelData.name
                                        font.pixelSize: 12
                                        font.weight: Font.Medium
                                    }
                                    Label {
                                        Layout.fillWidth: true
                                        wrapMode: Text.Wrap
                                        maximumLineCount: 3
                                        elide: Text.ElideRight
                                        text: actionRow.modelData.description
                                        font.pixelSize: 10
                                        color: sheet.secondary
                                    }
                                }
                            }
                        }
                    }
                }
                Item { implicitHeight: 4 }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancelPreviewButton"
                text: "Cancel"
                onClicked: sheet.cancel()
            }
            PrimaryButton {
                objectName: "installButton"
                text: sheet.official ? "Install" : "Install Anyway"
                accent: sheet.official ? palette.highlight : "#FF3B30"
                palette.buttonText: "white"
                onClicked: sheet.confirm(keyField.text)
            }
        }
    }
}
