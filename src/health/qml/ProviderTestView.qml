import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Tests the configured provider end to end through the health check's
// probe and shows its five steps; nothing is stored.
Pane {
    id: sheet

    required property ProviderProbe probe
    property var results: []
    property bool isRunning: false
    readonly property color accentGold: "#C89B3C"
    readonly property var steps: [
        { id: "cap_endpoint", title: "Endpoint Reachable", question: "Can we reach the API server?", symbol: "network", label: "Endpoint" },
        { id: "cap_auth", title: "Credentials Valid", question: "Are your API key or OAuth tokens accepted?", symbol: "key", label: "Auth" },
        { id: "cap_model", title: "Model Available", question: "Is the selected model accessible?", symbol: "cpu", label: "Model" },
        { id: "cap_completion", title: "Completion Works", question: "Can the model generate a response?", symbol: "text.bubble", label: "Completion" },
        { id: "cap_tools", title: "Tool Use Supported", question: "Does the model support function calling?", symbol: "hammer", label: "Tools" }
    ]
    readonly property int passedCount: results.filter(row => row.status === "pass").length
    readonly property var looks: ({
        none: { fill: "#1a8a8a8a", colour: "#8a8a8a" },
        pass: { fill: "#262e9d4f", colour: "#2e9d4f", symbol: "checkmark" },
        fail: { fill: "#26d64541", colour: "#d64541", symbol: "xmark" },
        warn: { fill: "#26d9822b", colour: "#d9822b", symbol: "exclamationmark" },
        running: { fill: "#1a2f6fd6", colour: "#2f6fd6" },
        skipped: { fill: "#1a8a8a8a", colour: "#8a8a8a", symbol: "minus" }
    })

    signal done()

    objectName: "providerTestView"
    implicitWidth: 440
    implicitHeight: 420
    padding: 0

    function matchOf(stepID) {
        return results.find(row => row.id === stepID)
    }
    function run() {
        isRunning = true
        results = steps.map(step => ({ id: step.id, category: "provider", label: step.label, status: "running", detail: "Testing..." }))
        probe.startProviderProbe()
    }

    Connections {
        target: sheet.probe
        function onProviderProbeFinished(rows) {
            sheet.results = rows
            sheet.isRunning = false
        }
    }

    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            ColumnLayout {
                spacing: 2
                Label { text: "Provider Test"; font.pixelSize: 15; font.weight: Font.DemiBold }
                Label { text: "Tests your AI provider end-to-end"; font.pixelSize: 11; color: "#6b6b6b" }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "providerTestDoneButton"
                text: "Done"
                onClicked: sheet.done()
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            ColumnLayout {
                width: sheet.width
                spacing: 8
                Item { implicitHeight: 8 }
                Repeater {
                    model: sheet.steps
                    delegate: Rectangle {
                        id: stepRow
                        required property var modelData
                        readonly property var match: sheet.matchOf(modelData.id)
                        readonly property string status: match ? match.status : "none"
                        readonly property var look: sheet.looks[status] || sheet.looks.none
                        objectName: "step_" + modelData.id
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        implicitHeight: stepContent.implicitHeight + 8
                        radius: 6
                        color: status === "fail" ? Qt.rgba(1, 0, 0, 0.06) : "transparent"
                        RowLayout {
                            id: stepContent
                            anchors.fill: parent
                            anchors.leftMargin: 8
                            anchors.rightMargin: 8
                            spacing: 12
                            Rectangle {
                                implicitWidth: 32
                                implicitHeight: 32
                                radius: 16
                                color: stepRow.look.fill
                                BusyIndicator {
                                    anchors.centerIn: parent
                                    visible: stepRow.status === "running"
                                    running: visible
                                    implicitWidth: 20
                                    implicitHeight: 20
                                }
                                Label {
                                    objectName: "stepSymbol"
                                    anchors.centerIn: parent
                                    visible: stepRow.status !== "running"
                                    text: SymbolGlyphs.glyph(stepRow.look.symbol || stepRow.modelData.symbol)
                                    color: stepRow.look.colour
                                    font.pixelSize: 14
                                }
                            }
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                Label { text: stepRow.modelData.title; font.pixelSize: 13; font.weight: Font.Medium }
                                Label {
                                    objectName: "stepDetail"
                                    Layout.fillWidth: true
                                    text: stepRow.match ? stepRow.match.detail : stepRow.modelData.question
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    color: stepRow.status === "fail" ? "#d64541" : "#6b6b6b"
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                }
                            }
                        }
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Label {
                objectName: "providerTestSummary"
                visible: sheet.results.length > 0
                text: sheet.passedCount + "/" + sheet.results.length + " passed"
                font.pixelSize: 11
                color: sheet.passedCount === sheet.results.length ? "#2e9d4f" : "#d9822b"
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "runProviderTestButton"
                enabled: !sheet.isRunning
                palette.highlight: sheet.accentGold
                text: sheet.isRunning ? "Testing..."
                                      : SymbolGlyphs.glyph("play.fill") + "  " + (sheet.results.length === 0 ? "Run Test" : "Re-test")
                onClicked: sheet.run()
            }
        }
    }
}
