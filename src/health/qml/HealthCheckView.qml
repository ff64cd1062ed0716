import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The system health check: one row per check grouped by area, the fix a
// failed row offers, the report to copy, and the way on.
Pane {
    id: view

    required property HealthCheckService healthCheck
    property color accent: "#C89B3C"
    // This presentation has started a run.
    property bool hasRun: false

    // "Continue" or "Continue Anyway".
    signal done()
    // The fix of missing boot images: the workspace panel, which shows how
    // to build them (that needs root and the source tree, so the app cannot).
    signal installAssets()
    // The fix of a provider or configuration row: the host shows the
    // settings where it is mended (from inside the settings, their model tab).
    signal settingsRequested()

    implicitWidth: 520
    implicitHeight: 560
    padding: 0

    Component.onCompleted: {
        if (!hasRun) {
            hasRun = true
            healthCheck.startRun()
        }
    }

    function marker(status) {
        switch (status) {
        case "pass": return SymbolGlyphs.glyph("checkmark.circle.fill")
        case "fail": return SymbolGlyphs.glyph("xmark.circle.fill")
        case "warn": return SymbolGlyphs.glyph("exclamationmark.triangle.fill")
        case "skipped": return SymbolGlyphs.glyph("minus.circle")
        }
        return ""
    }
    function markerColor(status) {
        switch (status) {
        case "pass": return "#34C759"
        case "fail": return "#FF3B30"
        case "warn": return "#FF9500"
        }
        return view.palette.placeholderText
    }
    function fixCaption(fix) {
        switch (fix) {
        case "enableApp": return "Enable"
        case "retryBoot": return "Retry"
        case "installAssets": return "How to Install"
        }
        return "Settings"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.bottomMargin: 16
            spacing: 8
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: SymbolGlyphs.glyph("stethoscope")
                font.pixelSize: 36
                color: view.accent
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "System Health Check"
                font.pixelSize: 20
                font.bold: true
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Checking everything is ready for your AI workspace"
                font.pixelSize: 12
                opacity: 0.65
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.25) }

        ListView {
            id: rows
            objectName: "healthCheckRows"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            leftMargin: 16
            rightMargin: 16
            topMargin: 8
            bottomMargin: 12
            spacing: 4
            model: view.healthCheck.checks
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
            section.property: "section"
            section.delegate: Label {
                required property string section
                text: section.toUpperCase()
                font.pixelSize: 10
                opacity: 0.65
                topPadding: 8
                bottomPadding: 2
            }
            delegate: Rectangle {
                id: row
                required property int index
                required property string checkID
                required property string label
                required property string status
                required property string detail
                required property string fix
                objectName: "healthRow_" + checkID
                width: rows.width - rows.leftMargin - rows.rightMargin
                implicitHeight: rowContent.implicitHeight + 8
                radius: 6
                color: status === "fail" ? Qt.rgba(1, 0, 0, 0.06) : "transparent"
                RowLayout {
                    id: rowContent
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    spacing: 10
                    Item {
                        implicitWidth: 18
                        implicitHeight: 18
                        BusyIndicator {
                            anchors.fill: parent
                            visible: row.status === "running"
                            running: visible
                        }
                        Label {
                            anchors.centerIn: parent
                            visible: row.status !== "running"
                            text: view.marker(row.status)
                            color: view.markerColor(row.status)
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        Label {
                            text: row.label
                            font.pixelSize: 13
                            font.weight: Font.Medium
                        }
                        Label {
                            objectName: "healthDetail"
                            Layout.fillWidth: true
                            text: row.detail
                            font.pixelSize: 11
                            opacity: 0.65
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                    }
                    Button {
                        objectName: "fixButton"
                        visible: row.status === "fail" && row.fix !== ""
                        text: view.fixCaption(row.fix)
                        font.pixelSize: 11
                        onClicked: {
                            if (row.fix === "installAssets")
                                view.installAssets()
                            else if (view.fixCaption(row.fix) === "Settings")
                                view.settingsRequested()
                            else
                                view.healthCheck.applyFix(row.index)
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.25) }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 12
            Button {
                objectName: "copyReportButton"
                visible: rows.count > 0
                flat: true
                text: "Copy Report"
                onClicked: view.healthCheck.copyReport()
            }
            Item { Layout.fillWidth: true }
            BusyIndicator {
                visible: view.healthCheck.isRunning
                running: visible
                implicitWidth: 20
                implicitHeight: 20
            }
            PrimaryButton {
                objectName: "runCheckButton"
                visible: !view.healthCheck.isRunning && !view.hasRun
                text: "Run Check"
                accent: view.accent
                onClicked: {
                    view.hasRun = true
                    view.healthCheck.startRun()
                }
            }
            Button {
                objectName: "recheckButton"
                visible: !view.healthCheck.isRunning && view.hasRun
                text: "Re-check"
                onClicked: view.healthCheck.startRun()
            }
            PrimaryButton {
                objectName: "healthContinueButton"
                visible: !view.healthCheck.isRunning && view.hasRun
                text: view.healthCheck.failureCount > 0 ? "Continue Anyway" : "Continue"
                accent: view.healthCheck.failureCount > 0 ? "#FF9500" : view.accent
                onClicked: view.done()
            }
        }
    }
}
