import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// How an autonomous run is going: its goal tree or task list, one line on
// its state, Pause and Cancel, and the continue-refining question.
Item {
    id: panel
    required property AutonomousAgentLoop loop
    signal cancelRequested()
    readonly property color gold: "#C89B3C"
    // Goal rows' fold states by goal id, set when a row is first seen.
    property var expandedGoals: ({})

    implicitHeight: card.implicitHeight

    function statusGlyph(status) {
        return status === "completed" ? SymbolGlyphs.glyph("checkmark.circle.fill")
             : status === "failed" ? SymbolGlyphs.glyph("xmark.circle.fill")
             : status === "skipped" || status === "abandoned" ? SymbolGlyphs.glyph("minus.circle")
             : status === "inProgress" ? "◐" : SymbolGlyphs.glyph("circle")
    }
    function statusColor(status) {
        return status === "completed" ? "#34C759" : status === "failed" ? "#FF3B30"
             : status === "inProgress" ? panel.gold
             : status === "pending" ? Qt.rgba(0.42, 0.42, 0.42, 0.3) : Qt.rgba(0.42, 0.42, 0.42, 0.5)
    }
    function isExpanded(row) {
        if (expandedGoals[row.id] === undefined)
            expandedGoals[row.id] = row.onCursorPath
        return expandedGoals[row.id]
    }
    // A row shows while every goal above it is open.
    function rowShown(rows, index, revision) {
        let parentID = rows[index].parentID
        for (let i = index - 1; i >= 0 && rows[index].depth > 0; --i) {
            if (rows[i].id === parentID) {
                if (!isExpanded(rows[i]))
                    return false
                parentID = rows[i].parentID
                if (rows[i].depth === 0)
                    break
            }
        }
        return true
    }
    property int foldRevision: 0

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
                Label { text: "Autonomous Mode"; font.pixelSize: 12; font.weight: Font.DemiBold; color: "#1d1d1f" }
                Item { Layout.fillWidth: true }
                AbstractButton {
                    objectName: "pauseButton"
                    visible: panel.loop.state === "executing"
                    enabled: !panel.loop.pauseRequested
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: "Pause"
                    onClicked: panel.loop.pause()
                    contentItem: Label {
                        text: SymbolGlyphs.glyph("pause.fill")
                        font.pixelSize: 11
                        color: "#6b6b6b"
                        opacity: parent.enabled ? 1 : 0.4
                    }
                    FocusRing { control: parent }
                }
                AbstractButton {
                    objectName: "cancelButton"
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: "Cancel"
                    onClicked: {
                        panel.loop.cancel()
                        panel.cancelRequested()
                    }
                    contentItem: Label { text: SymbolGlyphs.glyph("xmark"); font.pixelSize: 11; font.bold: true; color: "#6b6b6b" }
                    FocusRing { control: parent }
                }
            }

            // The goal tree, or the task list without one.
            Label {
                objectName: "rootGoal"
                visible: panel.loop.hasGoalTree
                Layout.fillWidth: true
                text: panel.loop.rootGoalDescription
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
                id: rowColumn
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    id: goalRepeater
                    objectName: "goalRows"
                    model: panel.loop.hasGoalTree ? panel.loop.goalRows : []
                    delegate: RowLayout {
                        id: goalRow
                        required property var modelData
                        required property int index
                        objectName: "goalRow"
                        visible: panel.rowShown(panel.loop.goalRows, index, panel.foldRevision)
                        x: modelData.depth * 12
                        width: rowColumn.width - x
                        spacing: 6
                        AbstractButton {
                            visible: goalRow.modelData.hasChildren
                            Layout.preferredWidth: 10
                            onClicked: {
                                panel.expandedGoals[goalRow.modelData.id] = !panel.isExpanded(goalRow.modelData)
                                panel.foldRevision++
                            }
                            contentItem: Label {
                                text: SymbolGlyphs.glyph(panel.foldRevision >= 0 && panel.isExpanded(goalRow.modelData)
                                                         ? "chevron.down" : "chevron.right")
                                font.pixelSize: 9
                                color: "#6b6b6b"
                            }
                        }
                        Label {
                            Layout.preferredWidth: 14
                            text: panel.statusGlyph(goalRow.modelData.status)
                            color: panel.statusColor(goalRow.modelData.status)
                            font.pixelSize: 12
                        }
                        ColumnLayout {
                            spacing: 1
                            Layout.fillWidth: true
                            Label {
                                objectName: "goalDescription"
                                Layout.fillWidth: true
                                text: goalRow.modelData.description
                                font.pixelSize: 12
                                font.underline: goalRow.modelData.isCursor
                                color: goalRow.modelData.isCursor ? "#1d1d1f" : "#6b6b6b"
                                elide: Text.ElideRight
                            }
                            Label {
                                visible: goalRow.modelData.result !== ""
                                Layout.fillWidth: true
                                text: goalRow.modelData.result
                                font.pixelSize: 10
                                color: Qt.rgba(0.42, 0.42, 0.42, 0.7)
                                elide: Text.ElideRight
                            }
                        }
                        Label {
                            visible: goalRow.modelData.errorCount >= 1
                            text: goalRow.modelData.errorCount + " err"
                            font.family: "monospace"
                            font.pixelSize: 10
                            color: Qt.rgba(1, 0.23, 0.19, 0.7)
                        }
                        Label {
                            visible: goalRow.modelData.attempts >= 2
                            text: "×" + goalRow.modelData.attempts
                            font.family: "monospace"
                            font.pixelSize: 10
                            color: panel.gold
                        }
                        Label {
                            visible: goalRow.modelData.lesson !== ""
                            text: SymbolGlyphs.glyph("lightbulb.fill")
                            font.pixelSize: 10
                            color: "#D4A800"
                            ToolTip.visible: lessonHover.hovered
                            ToolTip.text: goalRow.modelData.lesson
                            HoverHandler { id: lessonHover }
                        }
                        Label {
                            objectName: "critiqueScore"
                            visible: goalRow.modelData.critiqueText !== ""
                            text: goalRow.modelData.critiqueText
                            font.family: "monospace"
                            font.pixelSize: 10
                            color: goalRow.modelData.critiquePassed ? "#34C759" : "#FF9500"
                        }
                        Label {
                            visible: goalRow.modelData.critiqueIterations >= 1
                            text: "↻" + goalRow.modelData.critiqueIterations
                            font.family: "monospace"
                            font.pixelSize: 10
                            color: "#6b6b6b"
                        }
                        FocusRing { control: parent }
                    }
                }
                Repeater {
                    objectName: "taskRows"
                    model: panel.loop.hasGoalTree ? [] : panel.loop.tasks
                    delegate: RowLayout {
                        required property var modelData
                        required property int index
                        objectName: "taskRow"
                        spacing: 6
                        width: rowColumn.width
                        Label {
                            Layout.preferredWidth: 14
                            text: panel.statusGlyph(parent.modelData.status)
                            color: panel.statusColor(parent.modelData.status)
                            font.pixelSize: 12
                        }
                        Label {
                            objectName: "taskDescription"
                            Layout.fillWidth: true
                            text: parent.modelData.description
                            font.pixelSize: 12
                            color: parent.index === panel.loop.currentTaskIndex ? "#1d1d1f" : "#6b6b6b"
                            elide: Text.ElideRight
                        }
                    }
                }
            }

            Label {
                objectName: "stateLine"
                readonly property string state: panel.loop.state
                visible: state === "paused" || state === "completed" || state === "reviewing"
                text: state === "paused" ? SymbolGlyphs.glyph("pause.circle.fill") + " Paused — too many errors. Review and resume."
                    : state === "completed" ? SymbolGlyphs.glyph("checkmark.circle.fill") + " All tasks completed"
                    : state === "reviewing" ? SymbolGlyphs.glyph("text.magnifyingglass") + " Reviewing results..." : ""
                color: state === "paused" ? "#FF9500" : state === "completed" ? "#34C759" : panel.gold
                font.pixelSize: 11
            }

            ColumnLayout {
                objectName: "continuePrompt"
                visible: panel.loop.state === "awaitingContinueApproval" && panel.loop.pendingCritique.headline !== undefined
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 6
                Label {
                    objectName: "continueHeadline"
                    text: SymbolGlyphs.glyph("questionmark.bubble.fill") + " " + (panel.loop.pendingCritique.headline || "")
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: "#1d1d1f"
                }
                Label {
                    Layout.fillWidth: true
                    text: panel.loop.pendingCritique.reason || ""
                    font.pixelSize: 11
                    color: "#6b6b6b"
                    maximumLineCount: 3
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "continueNext"
                    visible: (panel.loop.pendingCritique.suggestedImprovement || "") !== ""
                    Layout.fillWidth: true
                    text: "Next: " + (panel.loop.pendingCritique.suggestedImprovement || "")
                    font.pixelSize: 11
                    font.italic: true
                    color: "#6b6b6b"
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                }
                RowLayout {
                    spacing: 6
                    Item { Layout.fillWidth: true }
                    Button { objectName: "continueStop"; text: "Stop"; onClicked: panel.loop.answerContinuePrompt("stop") }
                    PrimaryButton {
                        objectName: "continueRefine"
                        text: "Continue"
                        onClicked: panel.loop.answerContinuePrompt("refine")
                    }
                }
            }
        }
    }
}
