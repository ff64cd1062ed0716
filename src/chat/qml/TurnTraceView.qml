import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The waterfall of one assistant turn: one bar per span on a shared time
// axis, the details of the span under the pointer, and export.
Rectangle {
    id: trace
    objectName: "turnTraceView"
    required property AgentEventStore eventStore
    required property string conversationID
    required property string turnID
    property ChatViewModel chat: null
    signal closeRequested()
    readonly property TurnTraceViewModel model: traceModel
    readonly property color gold: "#C89B3C"
    readonly property int rowHeight: 26
    readonly property int leftLabelWidth: 180
    readonly property int minBarWidth: 4
    property var hoveredSpan: null
    property string selectedSpanID: ""
    readonly property var shownSpan: {
        if (hoveredSpan !== null)
            return hoveredSpan
        for (const span of traceModel.spans) {
            if (span.id === selectedSpanID)
                return span
        }
        return null
    }

    implicitWidth: 920
    implicitHeight: 600
    color: "#FBF9F5"

    TurnTraceViewModel {
        id: traceModel
        eventStore: trace.eventStore
        chat: trace.chat
        conversationID: trace.conversationID
        turnID: trace.turnID
        active: true
    }
    SaveFileDialog {
        id: exportDialog
        objectName: "traceExportDialog"
        title: "Export OTLP Trace"
        nameFilters: ["JSON files (*.json)"]
        onSaveChosen: (file, replace) => traceModel.exportTrace(file, replace)
    }

    function selectAndJump(span) {
        selectedSpanID = span.id
        traceModel.jumpToChat()
        closeRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 10
            Rectangle {
                width: 26
                height: 26
                radius: 13
                color: Qt.rgba(0.78, 0.61, 0.24, 0.18)
                Label { anchors.centerIn: parent; text: "▤"; font.pixelSize: 13; color: trace.gold }
            }
            ColumnLayout {
                spacing: 1
                Label { text: "Turn Trace"; font.pixelSize: 15; font.weight: Font.DemiBold; color: "#1d1d1f" }
                Label { objectName: "traceSummary"; text: traceModel.summaryText; font.pixelSize: 11; color: "#6b6b6b" }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "traceExport"
                text: SymbolGlyphs.glyph("square.and.arrow.up") + " Export OTLP"
                enabled: traceModel.count > 0
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.text: "Save the trace as OTLP-compatible JSON (opens in Jaeger / Tempo)"
                onClicked: exportDialog.openWith(traceModel.proposedFileName())
            }
            ToolButton {
                objectName: "traceClose"
                text: SymbolGlyphs.glyph("xmark")
                ToolTip.visible: hovered
                ToolTip.text: "Close"
                onClicked: trace.closeRequested()
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.08) }

        ColumnLayout {
            objectName: "traceEmpty"
            visible: traceModel.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
            // Wide as the sheet: without an item that fills the width the
            // column is only as wide as its widest line, at the left.
            Item { Layout.fillHeight: true; Layout.fillWidth: true }
            Label { Layout.alignment: Qt.AlignHCenter; text: "〰"; font.pixelSize: 32; color: "#6b6b6b" }
            Label { Layout.alignment: Qt.AlignHCenter; text: "No trace data for this turn"; font.pixelSize: 14; font.weight: Font.Medium; color: "#6b6b6b" }
            Label {
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 320
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Spans appear here when the agent issues tool calls or LLM requests during a turn."
                font.pixelSize: 12
                color: "#6b6b6b"
            }
            Item { Layout.fillHeight: true }
        }

        SplitView {
            visible: traceModel.count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true

            Item {
                id: waterfall
                SplitView.minimumWidth: 480
                SplitView.fillWidth: true
                readonly property real barArea: Math.max(100, width - trace.leftLabelWidth - 24)
                ScrollView {
                    anchors.fill: parent
                    Column {
                        x: 12
                        y: 8
                        spacing: 2
                        Row {
                            spacing: 6
                            bottomPadding: 4
                            Item { width: trace.leftLabelWidth; height: 14 }
                            Item {
                                width: waterfall.barArea
                                height: 14
                                Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.42, 0.42, 0.42, 0.12) }
                                Repeater {
                                    model: traceModel.tickLabels
                                    delegate: Column {
                                        required property string modelData
                                        required property int index
                                        x: Math.min(index * 0.25 * waterfall.barArea, waterfall.barArea - 1)
                                        spacing: 1
                                        Rectangle { width: 1; height: 6; color: Qt.rgba(0.42, 0.42, 0.42, 0.18) }
                                        Label {
                                            objectName: "traceTick"
                                            // The last label ends at the right edge rather than past it.
                                            x: index === 4 ? -implicitWidth : 0
                                            text: modelData
                                            font.family: "monospace"
                                            font.pixelSize: 9
                                            color: "#6b6b6b"
                                        }
                                    }
                                }
                            }
                        }
                        Repeater {
                            objectName: "traceRows"
                            model: traceModel.spans
                            delegate: Rectangle {
                                id: spanRow
                                required property var modelData
                                objectName: "traceRow"
                                width: trace.leftLabelWidth + 6 + waterfall.barArea
                                height: trace.rowHeight
                                radius: 4
                                color: trace.selectedSpanID === modelData.id ? Qt.rgba(0.78, 0.61, 0.24, 0.08) : "transparent"
                                readonly property color base: modelData.success === "failed" ? "#FF3B30" : modelData.color
                                readonly property real barWidth: Math.max(trace.minBarWidth, modelData.width * waterfall.barArea)
                                HoverHandler {
                                    onHoveredChanged: {
                                        if (hovered)
                                            trace.hoveredSpan = spanRow.modelData
                                        else if (trace.hoveredSpan !== null && trace.hoveredSpan.id === spanRow.modelData.id)
                                            trace.hoveredSpan = null
                                    }
                                }
                                TapHandler { onTapped: trace.selectAndJump(spanRow.modelData) }
                                Row {
                                    spacing: 6
                                    anchors.verticalCenter: parent.verticalCenter
                                    Row {
                                        width: trace.leftLabelWidth
                                        spacing: 4
                                        anchors.verticalCenter: parent.verticalCenter
                                        Item { width: spanRow.modelData.depth * 10; height: 1 }
                                        Label { width: 12; text: SymbolGlyphs.glyph(spanRow.modelData.symbol); font.pixelSize: 10; color: spanRow.modelData.color }
                                        Label {
                                            objectName: "traceName"
                                            width: trace.leftLabelWidth - 16 - spanRow.modelData.depth * 10
                                            text: spanRow.modelData.displayName
                                            font.family: "monospace"
                                            font.pixelSize: 11
                                            color: Qt.rgba(0.11, 0.11, 0.12, 0.85)
                                            elide: Text.ElideMiddle
                                        }
                                    }
                                    Item {
                                        width: waterfall.barArea
                                        height: trace.rowHeight
                                        Rectangle {
                                            anchors.fill: parent
                                            color: Qt.rgba(0.42, 0.42, 0.42, trace.hoveredSpan !== null && trace.hoveredSpan.id === spanRow.modelData.id ? 0.10 : 0.05)
                                        }
                                        Rectangle {
                                            objectName: "traceBar"
                                            x: spanRow.modelData.start * waterfall.barArea
                                            y: 4
                                            width: spanRow.barWidth
                                            height: trace.rowHeight - 8
                                            radius: 3
                                            border.width: trace.selectedSpanID === spanRow.modelData.id ? 1.5 : 0
                                            border.color: trace.gold
                                            gradient: Gradient {
                                                orientation: Gradient.Horizontal
                                                GradientStop { position: 0; color: Qt.rgba(spanRow.base.r, spanRow.base.g, spanRow.base.b, 0.85) }
                                                GradientStop { position: 1; color: Qt.rgba(spanRow.base.r, spanRow.base.g, spanRow.base.b, 0.55) }
                                            }
                                            Label {
                                                visible: spanRow.barWidth > 60
                                                x: 6
                                                anchors.verticalCenter: parent.verticalCenter
                                                text: spanRow.modelData.durationText
                                                font.family: "monospace"
                                                font.pixelSize: 10
                                                font.weight: Font.DemiBold
                                                color: Qt.rgba(1, 1, 1, 0.95)
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }

            Item {
                SplitView.minimumWidth: 220
                SplitView.preferredWidth: 260
                ColumnLayout {
                    objectName: "traceDetailsPlaceholder"
                    visible: trace.shownSpan === null
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 6
                    Label { text: "DETAILS"; font.pixelSize: 10; font.bold: true; color: "#6b6b6b" }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "Hover or click any bar to see input/output bytes, tokens, cost, and errors."
                        font.pixelSize: 12
                        color: "#6b6b6b"
                    }
                    Item { Layout.fillHeight: true }
                }
                ColumnLayout {
                    visible: trace.shownSpan !== null
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 8
                    Label {
                        objectName: "traceDetailName"
                        Layout.fillWidth: true
                        text: trace.shownSpan ? SymbolGlyphs.glyph(trace.shownSpan.symbol) + " " + trace.shownSpan.displayName : ""
                        font.family: "monospace"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        maximumLineCount: 2
                        wrapMode: Text.WrapAnywhere
                        elide: Text.ElideMiddle
                    }
                    Label {
                        objectName: "traceDetailStatus"
                        readonly property string state: trace.shownSpan ? trace.shownSpan.success : "running"
                        readonly property color tone: state === "ok" ? "#34C759" : state === "failed" ? "#FF3B30" : "#007AFF"
                        text: state === "ok" ? "OK" : state === "failed" ? "FAILED" : "RUNNING"
                        font.pixelSize: 10
                        font.bold: true
                        color: tone
                        leftPadding: 6
                        rightPadding: 6
                        topPadding: 2
                        bottomPadding: 2
                        background: Rectangle { radius: height / 2; color: Qt.rgba(parent.tone.r, parent.tone.g, parent.tone.b, 0.18) }
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.08) }
                    Repeater {
                        model: trace.shownSpan ? trace.shownSpan.details : []
                        delegate: RowLayout {
                            required property var modelData
                            spacing: 8
                            Label { Layout.preferredWidth: 86; text: modelData.label; font.pixelSize: 10; font.bold: true; color: "#6b6b6b" }
                            TextEdit {
                                objectName: "traceDetailValue"
                                text: modelData.value
                                readOnly: true
                                selectByMouse: true
                                font.family: "monospace"
                                font.pixelSize: 11
                                color: modelData.isError ? "#FF3B30" : "#1d1d1f"
                            }
                        }
                    }
                    Item { Layout.fillHeight: true }
                    Button {
                        objectName: "traceJump"
                        text: "↩ Jump to chat"
                        onClicked: {
                            traceModel.jumpToChat()
                            trace.closeRequested()
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.08) }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 8
            Label { text: "Conversation"; font.pixelSize: 10; font.bold: true; color: "#6b6b6b" }
            Label { objectName: "traceConversation"; text: traceModel.conversationShort; font.family: "monospace"; font.pixelSize: 10; color: "#6b6b6b" }
            Label { text: "·"; color: "#6b6b6b" }
            Label { text: "Turn"; font.pixelSize: 10; font.bold: true; color: "#6b6b6b" }
            Label { text: traceModel.turnShort; font.family: "monospace"; font.pixelSize: 10; color: "#6b6b6b" }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "traceExported"
                text: traceModel.lastError !== "" ? traceModel.lastError
                      : traceModel.exportedPath !== "" ? "Saved to " + traceModel.exportedPath : ""
                color: traceModel.lastError !== "" ? "#FF3B30" : "#6b6b6b"
                font.pixelSize: 10
                elide: Text.ElideMiddle
                Layout.maximumWidth: 360
            }
            ToolButton {
                objectName: "traceReload"
                text: "↻ Reload"
                font.pixelSize: 11
                ToolTip.visible: hovered
                ToolTip.text: "Re-query the event store"
                onClicked: traceModel.reload()
            }
        }
    }
}
