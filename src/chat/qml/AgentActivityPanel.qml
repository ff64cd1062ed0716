import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A narrow live feed of the agent's tool calls, newest first, beside the
// chat. A tap on a call opens its conversation at its message.
Rectangle {
    id: panel
    objectName: "agentActivityPanel"
    required property AgentEventStore eventStore
    property ChatViewModel chat: null
    signal closeRequested()
    readonly property color gold: "#C89B3C"
    property date nowTick: new Date()
    readonly property AgentActivityModel model: activity

    implicitWidth: 340
    color: Qt.rgba(0.98, 0.97, 0.95, 0.92)

    AgentActivityModel {
        id: activity
        eventStore: panel.eventStore
        chat: panel.chat
        active: true
        onFirstEventIDChanged: {
            if (firstEventID !== "" && selectedEventID === "")
                list.positionViewAtBeginning()
        }
    }
    Timer {
        interval: 1000
        repeat: true
        running: panel.visible
        onTriggered: panel.nowTick = new Date()
    }

    Rectangle {
        anchors.left: parent.left
        width: 0.5
        height: parent.height
        color: Qt.rgba(0, 0, 0, 0.18)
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
            spacing: 8
            Rectangle {
                width: 22
                height: 22
                radius: 11
                color: Qt.rgba(0.78, 0.61, 0.24, 0.18)
                Label {
                    anchors.centerIn: parent
                    text: SymbolGlyphs.glyph("bolt.horizontal.fill")
                    font.pixelSize: 12
                    font.bold: true
                    color: panel.gold
                }
            }
            ColumnLayout {
                spacing: 1
                Label { text: "Agent Activity"; font.pixelSize: 14; font.weight: Font.DemiBold; color: "#1d1d1f" }
                Label { objectName: "activityCount"; text: activity.countText; font.pixelSize: 11; color: "#6b6b6b" }
            }
            Item { Layout.fillWidth: true }
            AbstractButton {
                objectName: "activityClear"
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.text: "Clear activity (does not delete from audit log)"
                onClicked: activity.clear()
                contentItem: Label { text: SymbolGlyphs.glyph("trash"); font.pixelSize: 12; color: "#6b6b6b" }
                FocusRing { control: parent }
            }
            AbstractButton {
                objectName: "activityClose"
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.text: "Close panel"
                onClicked: panel.closeRequested()
                contentItem: Label { text: SymbolGlyphs.glyph("xmark"); font.pixelSize: 12; font.weight: Font.DemiBold; color: "#6b6b6b" }
                FocusRing { control: parent }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.08) }

        ColumnLayout {
            objectName: "activityEmpty"
            visible: activity.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 10
            Item { Layout.fillHeight: true }
            Label { Layout.alignment: Qt.AlignHCenter; text: SymbolGlyphs.glyph("wand.and.stars"); font.pixelSize: 30; color: "#6b6b6b" }
            Label { Layout.alignment: Qt.AlignHCenter; text: "Waiting for tool calls…"; font.pixelSize: 13; color: "#6b6b6b" }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Tools fired by the agent will stream here in real time."
                font.pixelSize: 11
                color: "#6b6b6b"
            }
            Item { Layout.fillHeight: true }
        }

        ListView {
            id: list
            objectName: "activityList"
            visible: activity.count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 4
            topMargin: 6
            bottomMargin: 6
            model: activity
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: Rectangle {
                id: eventRow
                required property int index
                required property string eventID
                required property string toolName
                required property string status
                required property string durationText
                required property string errorCode
                required property var timestamp
                required property string kind
                required property string iconSymbol
                required property string iconColor
                readonly property color kindColor: kind === "EXEC" ? "#FF3B30" : kind === "WRITE" ? "#FF9500" : "#34C759"
                objectName: "activityRow"
                x: 8
                width: list.width - 16
                implicitHeight: rowLayout.implicitHeight + 10
                radius: 6
                color: activity.selectedEventID === eventID ? Qt.rgba(0.78, 0.61, 0.24, 0.12) : "transparent"
                TapHandler { onTapped: activity.selectEvent(eventRow.index) }
                RowLayout {
                    id: rowLayout
                    x: 8
                    y: 5
                    width: parent.width - 16
                    spacing: 8
                    Item {
                        Layout.preferredWidth: 14
                        Layout.preferredHeight: 14
                        Layout.alignment: Qt.AlignTop
                        Label {
                            anchors.centerIn: parent
                            visible: eventRow.status === "failure"
                            text: SymbolGlyphs.glyph("exclamationmark.triangle.fill")
                            font.pixelSize: 10
                            color: "#FF3B30"
                        }
                        Rectangle {
                            anchors.centerIn: parent
                            visible: eventRow.status === "success"
                            width: 7
                            height: 7
                            radius: 3.5
                            color: "#34C759"
                        }
                        BusyIndicator {
                            anchors.centerIn: parent
                            visible: eventRow.status === "pending"
                            running: visible
                            width: 14
                            height: 14
                        }
                    }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        RowLayout {
                            spacing: 6
                            Layout.fillWidth: true
                            Label { text: SymbolGlyphs.glyph(eventRow.iconSymbol); font.pixelSize: 11; color: eventRow.iconColor }
                            Label {
                                objectName: "activityToolName"
                                Layout.fillWidth: true
                                text: eventRow.toolName
                                font.family: "monospace"
                                font.pixelSize: 12
                                font.weight: Font.Medium
                                elide: Text.ElideMiddle
                                color: "#1d1d1f"
                            }
                            Label {
                                objectName: "activityKind"
                                text: eventRow.kind
                                font.pixelSize: 9
                                font.bold: true
                                color: eventRow.kindColor
                                leftPadding: 4
                                rightPadding: 4
                                topPadding: 1
                                bottomPadding: 1
                                background: Rectangle {
                                    radius: height / 2
                                    color: Qt.rgba(eventRow.kindColor.r, eventRow.kindColor.g, eventRow.kindColor.b, 0.18)
                                }
                            }
                        }
                        Label {
                            objectName: "activityFacts"
                            Layout.fillWidth: true
                            text: (eventRow.durationText !== "" ? eventRow.durationText + " " : "") + "· "
                                  + ToolCallCards.relativeAge(eventRow.timestamp, panel.nowTick)
                                  + (eventRow.errorCode !== "" ? " · " + eventRow.errorCode : "")
                            font.pixelSize: 10
                            color: "#6b6b6b"
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
    }
}
