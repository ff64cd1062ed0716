import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// How an "/auto" run is going: its phases with their status, the newest
// lines of its progress log, its cost so far, and Stop while it runs. The
// last run stays in view until it is cleared or the next one starts.
Item {
    id: panel
    required property PhasedTaskRunner runner
    signal stopRequested()
    readonly property color gold: "#C89B3C"

    implicitHeight: card.implicitHeight

    function statusGlyph(status) {
        return status === "completed" ? SymbolGlyphs.glyph("checkmark.circle.fill")
             : status === "failed" ? SymbolGlyphs.glyph("xmark.circle.fill")
             : status === "skipped" ? SymbolGlyphs.glyph("minus.circle")
             : status === "pending" ? SymbolGlyphs.glyph("circle") : "◐"
    }
    function statusColor(status) {
        return status === "completed" ? "#34C759" : status === "failed" ? "#FF3B30"
             : status === "pending" || status === "skipped" ? Qt.rgba(0.42, 0.42, 0.42, 0.5) : panel.gold
    }

    Rectangle {
        id: card
        x: 16
        width: panel.width - 32
        implicitHeight: column.implicitHeight + 20
        radius: 10
        color: "white"
        border.width: 0.5
        border.color: Qt.rgba(0, 0, 0, 0.1)

        ColumnLayout {
            id: column
            x: 10
            y: 10
            width: card.width - 20
            spacing: 6

            RowLayout {
                Layout.fillWidth: true
                Label { text: SymbolGlyphs.glyph("bolt.fill"); font.pixelSize: 12; font.bold: true; color: panel.gold }
                Label { text: "Autonomous Task"; font.pixelSize: 12; font.weight: Font.DemiBold; color: "#1d1d1f" }
                Label {
                    objectName: "runnerState"
                    text: panel.runner.stateLabel
                    textFormat: Text.PlainText
                    // A failure quotes the model, line breaks and all: one line of it.
                    maximumLineCount: 1
                    font.pixelSize: 11
                    color: "#6b6b6b"
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "runnerCost"
                    text: panel.runner.totalCostText
                    font.pixelSize: 11
                    color: "#6b6b6b"
                }
                AbstractButton {
                    objectName: "runnerStopButton"
                    visible: panel.runner.active
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: "Stop"
                    onClicked: panel.stopRequested()
                    contentItem: Label { text: SymbolGlyphs.glyph("stop.fill"); font.pixelSize: 11; color: "orange" }
                    FocusRing { control: parent }
                }
                AbstractButton {
                    objectName: "runnerClearButton"
                    visible: !panel.runner.active
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: "Clear"
                    onClicked: panel.runner.reset()
                    contentItem: Label { text: SymbolGlyphs.glyph("xmark"); font.pixelSize: 11; font.bold: true; color: "#6b6b6b" }
                    FocusRing { control: parent }
                }
            }

            // The person's request, from the start of the run (while it is
            // planned too); the plan's goal under it when that says more.
            Label {
                objectName: "runnerRequest"
                visible: panel.runner.originalPrompt.length > 0
                Layout.fillWidth: true
                text: panel.runner.originalPrompt
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: "#1d1d1f"
                maximumLineCount: 3
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
            Label {
                visible: panel.runner.overallGoal.length > 0 && panel.runner.overallGoal !== panel.runner.originalPrompt
                Layout.fillWidth: true
                text: panel.runner.overallGoal
                font.pixelSize: 11
                font.weight: Font.Medium
                color: "#6b6b6b"
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }

            // Rows made anew on every change sit in a plain column: a layout
            // that holds them directly can be resized between a row's
            // removal and its own next pass, and reads the freed row.
            Column {
                id: phaseColumn
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    objectName: "phaseRows"
                    model: panel.runner.phases
                    delegate: RowLayout {
                        required property var modelData
                        width: phaseColumn.width
                        spacing: 6
                        Label {
                            objectName: "phaseStatusGlyph"
                            text: panel.statusGlyph(modelData.status)
                            color: panel.statusColor(modelData.status)
                            font.pixelSize: 11
                        }
                        Label {
                            text: modelData.name
                            font.pixelSize: 11
                            font.weight: modelData.isCurrent ? Font.DemiBold : Font.Normal
                            color: "#1d1d1f"
                        }
                        Label {
                            text: modelData.description
                            font.pixelSize: 11
                            color: "#6b6b6b"
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Label {
                            visible: modelData.debugAttempts > 0
                            text: "debug " + modelData.debugAttempts + "/3"
                            font.pixelSize: 10
                            color: "#6b6b6b"
                        }
                    }
                }
            }

            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0, 0, 0, 0.06) }

            Column {
                id: progressColumn
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    objectName: "progressRows"
                    model: panel.runner.recentProgress
                    delegate: Label {
                        required property var modelData
                        width: progressColumn.width
                        text: modelData.message
                        font.pixelSize: 10
                        color: modelData.category === "error" ? "#FF3B30" : "#6b6b6b"
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}
