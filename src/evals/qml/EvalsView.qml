import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// "Agent Evals": runs the evaluation suite against the live agent (on an
// engine of its own, so the chat is untouched), with progress, Stop, the
// run summary with the comparison to the last run, and one result in
// detail. Closing it stops a run in progress; what finished is saved.
Item {
    id: root

    required property AppCoordinator coordinator
    signal done()

    implicitWidth: 860
    implicitHeight: 560
    width: 860
    height: 560

    readonly property color accentGold: "#C89B3C"
    readonly property color secondary: "#8E8E93"
    readonly property color green: "#34C759"
    readonly property color orange: "#FF9500"
    readonly property color red: "#FF3B30"

    EvalsViewModel {
        id: evals
        objectName: "evalsViewModel"
        coordinator: root.coordinator
    }

    component SummaryRow: RowLayout {
        property string label
        property string value
        Layout.fillWidth: true
        Label { text: parent.label; color: root.secondary }
        Item { Layout.fillWidth: true }
        Label { text: parent.value; font.family: "monospace" }
    }
    component Heading: Label { font.pixelSize: 17; font.bold: true }
    component BoldLabel: Label { font.bold: true }
    component Divider: Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0, 0, 0, 0.1) }
    // Wrapped texts get their width up front, so the column lays them out
    // at their wrapped height.
    property real textWidth: 400
    component WrappedLabel: Label {
        Layout.fillWidth: true
        Layout.preferredWidth: root.textWidth
        wrapMode: Text.Wrap
    }
    component Selectable: TextEdit {
        Layout.fillWidth: true
        Layout.preferredWidth: root.textWidth
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 14
            spacing: 10
            // The suite's seal until a run ends; then the run's result.
            Label {
                objectName: "evalsHeaderMark"
                text: SymbolGlyphs.glyph(evals.outcome === "failed" ? "xmark.octagon.fill"
                                         : evals.outcome === "passed" ? "checkmark.seal.fill" : "checkmark.seal")
                color: evals.outcome === "failed" ? root.red : evals.outcome === "passed" ? root.green : root.accentGold
                font.pixelSize: 22
            }
            ColumnLayout {
                spacing: 2
                Label { text: "Agent Evals"; font.bold: true; font.pixelSize: 15 }
                Label {
                    objectName: "evalsSubtitle"
                    text: evals.subtitle
                    font.pixelSize: 11
                    color: root.secondary
                }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "evalsStopButton"
                visible: evals.isRunning
                text: "Stop"
                palette.buttonText: root.red
                onClicked: evals.stop()
            }
            Button {
                objectName: "evalsRunButton"
                visible: !evals.isRunning
                enabled: evals.canRun
                text: SymbolGlyphs.glyph("play.fill") + "  " + evals.runButtonText
                palette.button: root.accentGold
                palette.buttonText: "white"
                onClicked: evals.run()
            }
            Button {
                objectName: "evalsDoneButton"
                text: "Done"
                onClicked: root.done()
            }
        }
        Divider { }

        SplitView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            orientation: Qt.Horizontal

            ColumnLayout {
                SplitView.minimumWidth: 320
                SplitView.preferredWidth: 360
                spacing: 0
                ProgressBar {
                    objectName: "evalsProgress"
                    Layout.fillWidth: true
                    Layout.margins: 8
                    visible: evals.isRunning && evals.total >= 1
                    from: 0
                    to: Math.max(evals.total, 1)
                    value: evals.completed
                    palette.highlight: root.accentGold
                }
                ListView {
                    objectName: "evalsList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: evals.rows
                    delegate: ItemDelegate {
                        required property int index
                        required property string name
                        required property string category
                        required property string status
                        required property string scoreText
                        required property bool scoreGood
                        required property string durationText
                        width: ListView.view.width
                        onClicked: evals.selectResult(index)
                        contentItem: RowLayout {
                            spacing: 8
                            Label {
                                text: SymbolGlyphs.glyph(status === "pending" ? "circle.dotted"
                                                         : status === "passed" ? "checkmark.circle.fill" : "xmark.octagon.fill")
                                color: status === "pending" ? root.secondary : status === "passed" ? root.green : root.red
                            }
                            ColumnLayout {
                                spacing: 1
                                Layout.fillWidth: true
                                Label { text: name; font.pixelSize: 12; font.weight: Font.Medium; elide: Text.ElideRight; Layout.fillWidth: true }
                                RowLayout {
                                    spacing: 8
                                    visible: category !== "" || scoreText !== "" || durationText !== ""
                                    Label { visible: category !== ""; text: category; font.pixelSize: 10; color: root.secondary }
                                    Label { visible: scoreText !== ""; text: scoreText; font.pixelSize: 10; color: scoreGood ? root.green : root.orange }
                                    Label { visible: durationText !== ""; text: durationText; font.pixelSize: 10; color: root.secondary }
                                }
                            }
                        }
                    }
                }
            }

            ScrollView {
                id: detailScroll
                SplitView.minimumWidth: 360
                SplitView.fillWidth: true
                contentWidth: availableWidth

                ColumnLayout {
                    width: detailScroll.availableWidth
                    onWidthChanged: root.textWidth = width - 32
                    spacing: 8

                    // Introduction.
                    ColumnLayout {
                        objectName: "evalsIntro"
                        visible: evals.pane === "intro"
                        Layout.fillWidth: true
                        Layout.margins: 16
                        spacing: 8
                        Heading { text: "Ready to run" }
                        WrappedLabel {
                            font.pixelSize: 11
                            color: root.secondary
                            text: "This suite measures behavior, not unit-test correctness. Each case runs the prompt against your live agent and grades the result via mechanical checks plus an optional LLM judge."
                        }
                        WrappedLabel {
                            font.pixelSize: 11
                            color: root.secondary
                            textFormat: Text.MarkdownText
                            text: "Cases ship inside the app; `tovimble --eval --cases <folder>` runs a folder of your own. Reports are saved under `" + evals.resultsDirectory + "`."
                        }
                    }

                    // Run summary.
                    ColumnLayout {
                        objectName: "evalsSummary"
                        visible: evals.pane === "summary"
                        Layout.fillWidth: true
                        Layout.margins: 16
                        spacing: 6
                        Heading { text: "Run summary" }
                        SummaryRow { label: "Passed"; value: evals.summary.passed || "" }
                        SummaryRow { label: "Failed"; value: evals.summary.failed || "" }
                        SummaryRow { visible: !!evals.summary.averageRubric; label: "Avg rubric score"; value: evals.summary.averageRubric || "" }
                        SummaryRow { label: "Total duration"; value: evals.summary.duration || "" }
                        SummaryRow { label: "Provider"; value: evals.summary.provider || "" }
                        Divider { visible: !!evals.summary.savedPath }
                        BoldLabel { visible: !!evals.summary.savedPath; text: "Saved" }
                        Selectable { visible: !!evals.summary.savedPath; text: evals.summary.savedPath || ""; font.pixelSize: 11; color: root.secondary }
                        Divider { visible: !!evals.summary.hasDiff }
                        ColumnLayout {
                            objectName: "evalsDiff"
                            visible: !!evals.summary.hasDiff
                            spacing: 3
                            BoldLabel { text: "Diff vs last run" }
                            Label {
                                visible: (evals.summary.regressions || []).length > 0
                                text: "Regressions (" + (evals.summary.regressions || []).length + ")"
                                color: root.red
                            }
                            Repeater {
                                model: evals.summary.regressions || []
                                Label { required property string modelData; text: "- " + modelData; color: root.red }
                            }
                            Label {
                                visible: (evals.summary.newlyPassing || []).length > 0
                                text: "Newly passing (" + (evals.summary.newlyPassing || []).length + ")"
                                color: root.green
                            }
                            Repeater {
                                model: evals.summary.newlyPassing || []
                                Label { required property string modelData; text: "+ " + modelData; color: root.green }
                            }
                            Label { visible: !!evals.summary.rubricDelta; text: evals.summary.rubricDelta || "" }
                            Label { text: evals.summary.passRateDelta || "" }
                        }
                    }

                    // One result.
                    ColumnLayout {
                        objectName: "evalsDetail"
                        visible: evals.pane === "detail"
                        Layout.fillWidth: true
                        Layout.margins: 16
                        spacing: 6
                        RowLayout {
                            Layout.fillWidth: true
                            Label {
                                text: SymbolGlyphs.glyph(evals.detail.passed ? "checkmark.circle.fill" : "xmark.octagon.fill")
                                color: evals.detail.passed ? root.green : root.red
                            }
                            Heading { text: evals.detail.name || "" }
                            Item { Layout.fillWidth: true }
                            Label {
                                visible: !!evals.detail.score
                                text: evals.detail.score || ""
                                font.bold: true
                                padding: 4
                                leftPadding: 10
                                rightPadding: 10
                                background: Rectangle {
                                    radius: height / 2
                                    color: evals.detail.scoreGood ? Qt.rgba(0.2, 0.78, 0.35, 0.2) : Qt.rgba(1, 0.58, 0, 0.2)
                                }
                            }
                        }
                        Label { visible: !!evals.detail.category; text: evals.detail.category || ""; font.pixelSize: 11; color: root.secondary }
                        BoldLabel { visible: (evals.detail.failures || []).length > 0; text: "Failures" }
                        Repeater {
                            model: evals.detail.failures || []
                            WrappedLabel {
                                required property string modelData
                                text: "• " + modelData
                                color: root.red
                            }
                        }
                        BoldLabel { visible: !!evals.detail.verdict; text: "Rubric verdict" }
                        Selectable { visible: !!evals.detail.verdict; text: evals.detail.verdict || "" }
                        Divider { }
                        BoldLabel { text: "Tool sequence" }
                        Selectable {
                            text: evals.detail.tools ? evals.detail.tools : "(no tool calls)"
                            font.family: evals.detail.tools ? "monospace" : ""
                            color: evals.detail.tools ? "black" : root.secondary
                        }
                        Divider { }
                        BoldLabel { text: "Final assistant text" }
                        Selectable { text: evals.detail.finalText ? evals.detail.finalText : "(empty)"; font.family: "monospace" }
                        Divider { }
                        RowLayout {
                            spacing: 18
                            Label { text: "Duration  " + (evals.detail.duration || ""); color: root.secondary }
                            Label { text: "Tokens  " + (evals.detail.tokens || ""); color: root.secondary }
                            Label { text: "Loops  " + (evals.detail.loops || ""); color: root.secondary }
                        }
                    }
                }
            }
        }
    }
}
