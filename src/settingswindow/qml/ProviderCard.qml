import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// One provider of the setup's list; gold while chosen.
AbstractButton {
    id: card

    required property var card
    property bool chosen: false
    readonly property color gold: "#C89B3C"

    objectName: "providerCard_" + card.card.id
    padding: 12
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    background: Rectangle {
        radius: 10
        color: card.chosen ? card.gold : "white"
        border.width: card.chosen ? 0 : 1
        border.color: Qt.rgba(0, 0, 0, 0.07)
    }
    contentItem: RowLayout {
        id: row
        spacing: 12
        Label {
            Layout.preferredWidth: 24
            horizontalAlignment: Text.AlignHCenter
            text: SymbolGlyphs.glyph(card.card.symbol)
            font.pixelSize: 18
            color: card.chosen ? "white" : card.gold
        }
        ColumnLayout {
            spacing: 2
            RowLayout {
                spacing: 6
                Label {
                    text: card.card.name
                    font.bold: true
                    color: card.chosen ? "white" : "black"
                }
                Badge {
                    visible: card.card.recommended
                    text: "Recommended"
                    tint: card.chosen ? "white" : card.gold
                }
                Badge {
                    objectName: "foundBadge"
                    visible: card.card.found
                    text: "Running now"
                    tint: card.chosen ? "white" : "green"
                }
            }
            Label {
                text: card.card.description
                font.pixelSize: 11
                color: card.chosen ? Qt.rgba(1, 1, 1, 0.82) : "#6b6b6b"
            }
        }
        Item { Layout.fillWidth: true }
        Badge {
            visible: card.card.oauth && !card.chosen
            text: "OAuth"
            tint: "blue"
        }
        Label {
            visible: card.chosen
            text: SymbolGlyphs.glyph("checkmark.circle.fill")
            color: "white"
        }
    }

    component Badge: Label {
        property color tint
        font.pixelSize: 9
        font.weight: Font.DemiBold
        color: tint
        leftPadding: 5
        rightPadding: 5
        topPadding: 2
        bottomPadding: 2
        background: Rectangle {
            radius: height / 2
            color: Qt.rgba(parent.tint.r, parent.tint.g, parent.tint.b, 0.18)
        }
    }
}
