import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The self-critique found the last reply wanting: the self-rated score, the
// critic's reason and suggested next step, and the choice between another
// refining pass and keeping the reply. Shows what it is given and reports
// the choice.
Rectangle {
    id: card

    property string scoreText: ""
    // "green", "orange" or "red" (AutonomousRunPresentation::scoreTint).
    property string tint: "red"
    property string reason: ""
    property string suggestedImprovement: ""
    readonly property color scoreColor: tint === "green" ? "#34C759" : tint === "orange" ? "#FF9500" : "#FF3B30"

    signal continueRequested()
    signal stopRequested()

    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: palette.base
    border.width: 1
    border.color: Qt.rgba(scoreColor.r, scoreColor.g, scoreColor.b, 0.4)

    // The card's shadow: black at 8 %, one point down.
    Rectangle {
        z: -1
        anchors.fill: parent
        anchors.topMargin: 1
        anchors.bottomMargin: -1
        radius: parent.radius
        color: Qt.rgba(0, 0, 0, 0.08)
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Label {
                // Only failing ratings come here: never a check mark.
                text: SymbolGlyphs.glyph("exclamationmark.triangle.fill")
                color: card.scoreColor
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "critiqueTitle"
                text: "Self-rated " + card.scoreText + "/10"
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
            Item { Layout.fillWidth: true }
        }
        Label {
            objectName: "critiqueReason"
            Layout.fillWidth: true
            text: card.reason
            font.pixelSize: 12
            color: palette.placeholderText
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "critiqueNextStep"
            Layout.fillWidth: true
            visible: card.suggestedImprovement !== ""
            text: "Next step: " + card.suggestedImprovement
            font.pixelSize: 11
            font.italic: true
            color: palette.placeholderText
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            Button {
                objectName: "critiqueStopButton"
                text: "Stop — it's fine"
                font.pixelSize: 11
                onClicked: card.stopRequested()
            }
            PrimaryButton {
                objectName: "critiqueRefineButton"
                text: "Continue refining"
                font.pixelSize: 11
                onClicked: card.continueRequested()
            }
        }
    }
}
