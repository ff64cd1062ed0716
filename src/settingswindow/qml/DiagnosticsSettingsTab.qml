import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The Diagnostics tab: links to the diagnostic screens with the tool-result
// cache panel among them, and the newest crash log.
ColumnLayout {
    id: tab

    required property DiagnosticsViewModel viewModel
    // Whether the window was given the services these rows open.
    property bool hasHealthCheck: false
    property bool hasEventStore: false
    property bool hasEvals: false
    signal openHealthCheck()
    signal openToolAudit()
    signal openVMReadiness()
    signal openEvals()
    signal openBudget()

    readonly property color secondary: "#8E8E93"
    readonly property color accentGold: "#C89B3C"

    spacing: 20

    Component.onCompleted: {
        viewModel.refreshCacheStats()
        viewModel.refreshCrashLog()
    }

    component LinkRow: ItemDelegate {
        id: link
        property string symbol
        property string title
        property string subtitle
        property string extra
        property string badge
        Layout.fillWidth: true
        leftPadding: 0
        rightPadding: 4
        contentItem: RowLayout {
            spacing: 6
            Label {
                Layout.preferredWidth: 16
                horizontalAlignment: Text.AlignHCenter
                text: SymbolGlyphs.glyph(link.symbol)
                color: tab.accentGold
            }
            ColumnLayout {
                spacing: 1
                Label { text: link.title; font.pixelSize: 13 }
                Label { text: link.subtitle; font.pixelSize: 11; color: tab.secondary }
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                visible: link.badge !== ""
                implicitWidth: badgeLabel.implicitWidth + 10
                implicitHeight: badgeLabel.implicitHeight + 4
                radius: height / 2
                color: link.badge === "Running" ? Qt.rgba(0.2, 0.7, 0.3, 0.2)
                     : link.badge === "Booting" ? Qt.rgba(1, 0.6, 0, 0.2) : Qt.rgba(0.56, 0.56, 0.58, 0.15)
                Label {
                    id: badgeLabel
                    anchors.centerIn: parent
                    text: link.badge
                    font.pixelSize: 9
                    font.weight: Font.Medium
                    color: link.badge === "Running" ? "#2E9E4F" : link.badge === "Booting" ? "#E67E22" : tab.secondary
                }
            }
            Label {
                visible: link.extra !== ""
                text: link.extra
                font.family: "monospace"
                font.pixelSize: 11
                color: tab.secondary
            }
            Label { text: "›"; color: tab.secondary }
        }
    }

    SettingsSection {
        title: "Diagnostics"

        LinkRow {
            objectName: "healthCheckRow"
            visible: tab.hasHealthCheck
            symbol: "heart.text.square"
            title: "System Health Check"
            subtitle: "Check provider, VM, storage, and permissions"
            onClicked: tab.openHealthCheck()
        }

        LinkRow {
            objectName: "toolAuditRow"
            visible: tab.hasEventStore
            symbol: "list.bullet.clipboard"
            title: "Tool Audit Log"
            subtitle: "View tool call history, errors, and timing"
            onClicked: tab.openToolAudit()
        }

        ColumnLayout {
            objectName: "cachePanel"
            visible: tab.viewModel.hasToolCache
            Layout.fillWidth: true
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Label {
                    Layout.preferredWidth: 16
                    horizontalAlignment: Text.AlignHCenter
                    text: SymbolGlyphs.glyph("memorychip")
                    color: tab.accentGold
                }
                ColumnLayout {
                    spacing: 1
                    Label { text: "Tool Result Cache"; font.pixelSize: 13 }
                    Label {
                        objectName: "cacheStatsLine"
                        text: tab.viewModel.cacheStatsText
                        font.pixelSize: 11
                        color: tab.secondary
                    }
                }
                Item { Layout.fillWidth: true }
                Button { objectName: "cacheRefreshButton"; text: "Refresh"; onClicked: tab.viewModel.refreshCacheStats() }
                Button { objectName: "cacheClearButton"; text: "Clear"; onClicked: tab.viewModel.clearCache() }
            }
            Label {
                objectName: "cacheClearMessage"
                visible: tab.viewModel.cacheClearMessage !== ""
                text: tab.viewModel.cacheClearMessage
                font.pixelSize: 11
                color: "#2E9E4F"
            }
        }

        LinkRow {
            objectName: "vmReadinessRow"
            visible: tab.viewModel.vmReadiness !== null
            symbol: "desktopcomputer"
            title: "VM Readiness"
            subtitle: "Boot assets, disk image, shared folder, controls"
            badge: tab.viewModel.vmBadge
            onClicked: tab.openVMReadiness()
        }

        LinkRow {
            objectName: "evalsRow"
            visible: tab.hasEvals
            symbol: "checkmark.seal"
            title: "Agent Evals"
            subtitle: "Run the behavior eval suite against the live agent"
            onClicked: tab.openEvals()
        }

        LinkRow {
            objectName: "budgetRow"
            visible: tab.viewModel.budgetDashboard !== null
            symbol: "dollarsign.circle"
            title: "Budget & Cost"
            subtitle: "Set caps, view month-to-date spend, refresh pricing"
            extra: tab.viewModel.monthSpendText
            onClicked: tab.openBudget()
        }
    }

    SettingsSection {
        title: "Crash Logs"

        Label {
            objectName: "crashLogLoading"
            visible: tab.viewModel.crashLogLoading && !tab.viewModel.hasCrashLog
            text: "Reading crash logs…"
            font.pixelSize: 12
            color: tab.secondary
        }
        Label {
            objectName: "noCrashLogs"
            visible: !tab.viewModel.crashLogLoading && !tab.viewModel.hasCrashLog
            text: "No crash logs recorded."
            font.pixelSize: 12
            color: tab.secondary
        }
        ColumnLayout {
            objectName: "crashLogBlock"
            visible: tab.viewModel.hasCrashLog
            Layout.fillWidth: true
            spacing: 8
            Label { text: "A crash was recorded:"; font.pixelSize: 12; font.weight: Font.Medium; color: "#C0392B" }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(200, logText.implicitHeight + 12)
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                background: Rectangle { radius: 6; color: palette.alternateBase }
                TextArea {
                    id: logText
                    objectName: "crashLogText"
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.NoWrap
                    font.family: "monospace"
                    font.pixelSize: 10
                    color: tab.secondary
                    text: tab.viewModel.crashLog
                }
            }
            RowLayout {
                spacing: 8
                Button { text: "Copy to Clipboard"; onClicked: tab.viewModel.copyCrashLog() }
                Button {
                    objectName: "clearCrashLogsButton"
                    text: "Clear Crash Logs"
                    palette.buttonText: "#C0392B"
                    onClicked: tab.viewModel.clearCrashLogs()
                }
            }
        }
    }
}
