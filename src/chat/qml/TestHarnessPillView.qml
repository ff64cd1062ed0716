import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The workspace's test suite at a glance: passing out of all, a regression
// over the baseline or a run worse than it, a run under way. Nothing while there is no harness,
// or no baseline and no run.
Item {
    id: pill

    // The test harness: baseline and lastResult ({passed, failed, skipped}
    // or null), lastDiff ({netNewFailures, worse} or null), isRunning.
    property QtObject harness: null
    readonly property bool hasBaseline: harness !== null && harness.baseline !== null && harness.baseline !== undefined
    readonly property bool running: harness !== null && harness.isRunning === true
    readonly property var display: hasBaseline
        ? StatusPills.harnessDisplay(harness.baseline, harness.lastResult || {}, harness.lastDiff || {})
        : null
    readonly property color tint: display === null ? "transparent"
        : display.tint === "red" ? "#FF3B30" : display.tint === "green" ? "#34C759" : "#FF9500"

    visible: hasBaseline || running
    implicitWidth: visible ? capsule.implicitWidth : 0
    implicitHeight: visible ? capsule.implicitHeight : 0

    Pane {
        id: capsule
        leftPadding: 12
        rightPadding: 12
        topPadding: 6
        bottomPadding: 6
        background: Rectangle {
            radius: 20
            color: Qt.rgba(capsule.palette.window.r, capsule.palette.window.g, capsule.palette.window.b, 0.85)
            border.width: pill.hasBaseline ? 1 : 0
            border.color: Qt.rgba(pill.tint.r, pill.tint.g, pill.tint.b, 0.4)
        }
        contentItem: RowLayout {
            spacing: 8
            BusyIndicator {
                visible: !pill.hasBaseline
                implicitWidth: 14
                implicitHeight: 14
                running: visible
            }
            Label {
                visible: !pill.hasBaseline
                text: "Tests: running baseline…"
                font.pixelSize: 11
                font.weight: Font.Medium
                opacity: 0.65
            }
            Label {
                visible: pill.hasBaseline
                text: pill.display ? SymbolGlyphs.glyph(pill.display.icon) : ""
                color: pill.tint
                font.pixelSize: 11
            }
            Label {
                objectName: "harnessCount"
                visible: pill.hasBaseline
                text: pill.display ? "Tests: " + pill.display.passed + "/" + pill.display.total : ""
                font.pixelSize: 11
                font.weight: Font.Medium
            }
            Rectangle {
                visible: pill.hasBaseline && pill.display.warning !== ""
                implicitWidth: 1
                implicitHeight: 12
                color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
            }
            Label {
                objectName: "harnessWarning"
                visible: pill.hasBaseline && pill.display.warning !== ""
                text: pill.display ? pill.display.warning : ""
                color: "#FF3B30"
                font.pixelSize: 10
            }
            Rectangle {
                visible: pill.hasBaseline && pill.running
                implicitWidth: 1
                implicitHeight: 12
                color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
            }
            BusyIndicator {
                visible: pill.hasBaseline && pill.running
                implicitWidth: 14
                implicitHeight: 14
                running: visible
            }
        }
    }
}
