import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// One line over an ephemeral or incognito conversation: its mode, that
// nothing is saved, and on hover what the mode leaves out.
Rectangle {
    id: strip

    // "ephemeral" or "incognito".
    required property string privacy
    readonly property bool incognito: privacy === "incognito"
    readonly property color tint: incognito ? "#FF3B30" : "#FF9500"
    readonly property string symbol: incognito ? "lock.shield.fill" : "eye.slash.fill"
    readonly property string label: incognito ? "Incognito" : "Ephemeral"
    readonly property string tooltip: incognito
        ? "Incognito chat — not saved, no memory, no edit snapshots, no event retention, no self-critique."
        : "Ephemeral chat — not saved to disk, no memory extraction, no edit snapshots."

    implicitHeight: row.implicitHeight + 12
    radius: 8
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.08)
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.35)
    border.width: 1
    clip: true

    ToolTip.visible: hover.hovered
    ToolTip.text: strip.tooltip
    ToolTip.delay: 500
    HoverHandler { id: hover }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 8
        Rectangle {
            width: 10
            height: 10
            radius: 5
            color: strip.tint
            border.color: Qt.rgba(1, 1, 1, 0.6)
            border.width: 1
        }
        Label {
            objectName: "privacySymbol"
            text: SymbolGlyphs.glyph(strip.symbol)
            color: strip.tint
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
        Label {
            objectName: "privacyLabel"
            text: strip.label
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
        Label {
            objectName: "privacyNote"
            Layout.fillWidth: true
            text: "— nothing here is being saved"
            font.pixelSize: 11
            opacity: 0.65
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
}
