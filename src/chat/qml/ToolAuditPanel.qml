import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The read-only audit log of the agent's tool calls: a cache banner, a
// filter bar, the calls and one call's details.
Rectangle {
    id: panel
    objectName: "toolAuditPanel"
    required property AgentEventStore eventStore
    readonly property ToolAuditModel model: audit
    readonly property color gold: "#C89B3C"
    implicitWidth: 720
    implicitHeight: 480
    color: "#FBF9F5"

    ToolAuditModel {
        id: audit
        eventStore: panel.eventStore
    }

    function kindColor(kind) { return kind === "EXECUTE" ? "#FF3B30" : kind === "WRITE" ? "#FF9500" : "#34C759" }

    component KindBadge: Label {
        property string kind
        text: kind
        font.pixelSize: 10
        font.bold: true
        color: panel.kindColor(kind)
        leftPadding: 5
        rightPadding: 5
        topPadding: 1
        bottomPadding: 1
        background: Rectangle {
            radius: height / 2
            color: Qt.rgba(Qt.color(panel.kindColor(parent.kind)).r, Qt.color(panel.kindColor(parent.kind)).g,
                           Qt.color(panel.kindColor(parent.kind)).b, 0.2)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Label { text: "Tool Audit Log"; font.pixelSize: 20; font.bold: true; color: "#1d1d1f" }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "auditRefresh"
                text: "↻"
                onClicked: audit.load()
            }
        }

        Rectangle {
            objectName: "cacheBanner"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            implicitHeight: bannerRow.implicitHeight + 20
            radius: 8
            color: "white"
            border.width: 0.5
            border.color: Qt.rgba(0.78, 0.61, 0.24, 0.25)
            RowLayout {
                id: bannerRow
                anchors.fill: parent
                anchors.margins: 10
                spacing: 12
                Label { text: SymbolGlyphs.glyph("bolt.horizontal.circle.fill"); font.pixelSize: 16; color: panel.gold }
                ColumnLayout {
                    spacing: 1
                    Label { text: "CACHE HIT RATE"; font.pixelSize: 12; font.weight: Font.DemiBold; color: "#6b6b6b" }
                    Label { objectName: "cacheSamples"; text: audit.samplesText; font.pixelSize: 11; color: "#6b6b6b" }
                }
                Item { Layout.fillWidth: true }
                ColumnLayout {
                    spacing: 1
                    Label {
                        objectName: "cacheHitRate"
                        Layout.alignment: Qt.AlignRight
                        text: audit.hitRateText
                        font.pixelSize: 20
                        font.bold: true
                        color: audit.hitRateTone === "green" ? "#34C759" : audit.hitRateTone === "gold" ? panel.gold : "#6b6b6b"
                    }
                    Label {
                        visible: audit.servedText !== ""
                        Layout.alignment: Qt.AlignRight
                        text: audit.servedText
                        font.pixelSize: 11
                        color: "#6b6b6b"
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            spacing: 8
            TextField {
                objectName: "auditFilter"
                Layout.maximumWidth: 200
                Layout.preferredWidth: 200
                placeholderText: "Filter by tool name..."
                onTextChanged: audit.filterText = text
            }
            Row {
                objectName: "auditStatus"
                Repeater {
                    model: ["all", "success", "failed"]
                    delegate: Button {
                        required property string modelData
                        objectName: "auditStatus_" + modelData
                        text: modelData.charAt(0).toUpperCase() + modelData.slice(1)
                        checkable: true
                        checked: audit.filterStatus === modelData
                        onClicked: audit.filterStatus = modelData
                    }
                }
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "auditCount"
                visible: audit.loadedCount > 0
                text: audit.countText
                font.pixelSize: 12
                color: "#6b6b6b"
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.08) }

        ColumnLayout {
            objectName: "auditEmpty"
            visible: audit.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
            Item { Layout.fillHeight: true }
            Label { Layout.alignment: Qt.AlignHCenter; text: "⚒"; font.pixelSize: 32; color: "#6b6b6b" }
            Label { objectName: "auditEmptyText"; Layout.alignment: Qt.AlignHCenter; text: audit.emptyText; color: "#6b6b6b" }
            Item { Layout.fillHeight: true }
        }

        SplitView {
            visible: audit.count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            ListView {
                id: list
                objectName: "auditList"
                SplitView.minimumWidth: 300
                SplitView.preferredWidth: 360
                clip: true
                model: audit
                delegate: Rectangle {
                    id: auditRow
                    required property string eventID
                    required property string toolName
                    required property bool succeeded
                    required property string kind
                    required property string durationText
                    required property string ageText
                    objectName: "auditRow"
                    width: list.width
                    implicitHeight: rowContent.implicitHeight + 8
                    color: audit.selectedEventID === eventID ? Qt.rgba(0.78, 0.61, 0.24, 0.15) : "transparent"
                    TapHandler { onTapped: audit.selectedEventID = auditRow.eventID }
                    RowLayout {
                        id: rowContent
                        x: 12
                        y: 4
                        width: parent.width - 24
                        spacing: 8
                        Rectangle { width: 8; height: 8; radius: 4; color: auditRow.succeeded ? "#34C759" : "#FF3B30" }
                        KindBadge { kind: auditRow.kind }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Label {
                                Layout.fillWidth: true
                                text: auditRow.toolName
                                font.family: "monospace"
                                font.pixelSize: 13
                                font.weight: Font.Medium
                                elide: Text.ElideRight
                            }
                            Label {
                                text: (auditRow.durationText !== "" ? auditRow.durationText + "   " : "") + auditRow.ageText
                                font.pixelSize: 11
                                color: "#6b6b6b"
                            }
                        }
                        Label {
                            visible: !auditRow.succeeded
                            text: SymbolGlyphs.glyph("exclamationmark.triangle.fill")
                            color: "#FF3B30"
                            font.pixelSize: 11
                        }
                    }
                }
            }
            Item {
                id: detailsPane
                SplitView.minimumWidth: 280
                readonly property var details: audit.selectedDetails
                Label {
                    objectName: "auditPlaceholder"
                    visible: parent.details.toolName === undefined
                    anchors.centerIn: parent
                    text: "Select a tool call to see details"
                    color: "#6b6b6b"
                }
                ScrollView {
                    visible: parent.details.toolName !== undefined
                    anchors.fill: parent
                    ColumnLayout {
                        id: detailsColumn
                        readonly property var details: detailsPane.details
                        width: parent.width
                        spacing: 12
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.margins: 16
                            Label {
                                objectName: "auditDetailName"
                                text: detailsColumn.details.toolName || ""
                                font.family: "monospace"
                                font.pixelSize: 15
                                font.bold: true
                            }
                            Item { Layout.fillWidth: true }
                            KindBadge { kind: detailsColumn.details.kind || "READ" }
                        }
                        Label {
                            objectName: "auditDetailStatus"
                            Layout.leftMargin: 16
                            text: "● " + (detailsColumn.details.succeeded ? "Success" : "Failed")
                            color: detailsColumn.details.succeeded ? "#34C759" : "#FF3B30"
                            font.pixelSize: 14
                            font.weight: Font.Medium
                        }
                        Label { Layout.leftMargin: 16; text: "Timestamp   " + (detailsColumn.details.timeText || ""); font.pixelSize: 13 }
                        Label {
                            visible: detailsColumn.details.durationText !== undefined
                            Layout.leftMargin: 16
                            text: "Duration   " + (detailsColumn.details.durationText || "")
                            font.pixelSize: 13
                        }
                        Label {
                            objectName: "auditDetailError"
                            visible: detailsColumn.details.errorCode !== undefined
                            Layout.leftMargin: 16
                            Layout.fillWidth: true
                            text: "ERROR\n" + (detailsColumn.details.errorCode || "")
                            font.family: "monospace"
                            font.pixelSize: 12
                            color: "#FF3B30"
                            padding: 6
                            background: Rectangle { radius: 4; color: Qt.rgba(1, 0.23, 0.19, 0.08) }
                        }
                        Label {
                            objectName: "auditDetailMetadata"
                            visible: detailsColumn.details.metadata !== undefined
                            Layout.leftMargin: 16
                            Layout.rightMargin: 16
                            Layout.fillWidth: true
                            text: "METADATA\n" + (detailsColumn.details.metadata || "")
                            wrapMode: Text.WrapAnywhere
                            font.family: "monospace"
                            font.pixelSize: 12
                            color: "#6b6b6b"
                            padding: 6
                            background: Rectangle { radius: 4; color: "white" }
                        }
                        Button {
                            objectName: "auditCopy"
                            Layout.leftMargin: 16
                            text: "Copy Details"
                            onClicked: audit.copyDetails(detailsColumn.details.eventID)
                        }
                    }
                }
            }
        }
    }
}
