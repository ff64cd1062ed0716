import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// One card of the empty state that starts a conversation with one click.
AbstractButton {
    id: card

    property string symbol
    property string title
    property string subtitle
    readonly property color gold: "#C89B3C"

    hoverEnabled: true
    padding: 12
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    background: Rectangle {
        radius: 12
        color: card.hovered ? Qt.rgba(0.78, 0.61, 0.24, 0.08) : "white"
        border.width: 1
        border.color: card.hovered ? Qt.rgba(0.78, 0.61, 0.24, 0.4) : Qt.rgba(0, 0, 0, 0.07)
    }
    contentItem: ColumnLayout {
        id: column
        spacing: 4
        Label {
            text: SymbolGlyphs.glyph(card.symbol)
            color: card.gold
            font.pixelSize: 16
        }
        Label {
            text: card.title
            font.weight: Font.Medium
        }
        Label {
            text: card.subtitle
            font.pixelSize: 11
            color: "#6b6b6b"
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }
    FocusRing { control: card; radius: 14 }
}
