import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The sheet in which the person picks the specialist agent that steers the
// conversation, by division, with a search.
Rectangle {
    id: picker
    objectName: "agentPicker"
    required property AgentPickerModel model
    implicitWidth: 460
    implicitHeight: 540
    color: "#FBF9F5"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Label { text: "Choose an Agent"; font.pixelSize: 17; font.weight: Font.DemiBold }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "clearAgent"
                visible: picker.model.hasActiveAgent
                text: "Clear Agent"
                onClicked: picker.model.clearAgent()
            }
            ToolButton { objectName: "closePicker"; text: SymbolGlyphs.glyph("xmark"); onClicked: picker.model.closeRequested() }
        }
        TextField {
            objectName: "agentSearch"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            placeholderText: "Search agents..."
            onTextChanged: picker.model.searchText = text
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.08) }
        BusyIndicator {
            objectName: "agentsLoading"
            visible: !picker.model.isLoaded
            Layout.alignment: Qt.AlignHCenter
            Layout.fillHeight: true
        }
        Label {
            objectName: "noAgents"
            visible: picker.model.isLoaded && picker.model.divisions.length === 0
            Layout.alignment: Qt.AlignHCenter
            Layout.fillHeight: true
            verticalAlignment: Text.AlignVCenter
            text: "No agents found"
            color: "#6b6b6b"
        }
        ScrollView {
            visible: picker.model.isLoaded && picker.model.divisions.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                width: picker.width
                topPadding: 8
                bottomPadding: 8
                spacing: 2
                Repeater {
                    model: picker.model.divisions
                    delegate: Column {
                        id: division
                        required property var modelData
                        width: picker.width
                        AbstractButton {
                            objectName: "divisionHeader"
                            width: parent.width
                            leftPadding: 16
                            rightPadding: 16
                            topPadding: 6
                            bottomPadding: 6
                            onClicked: picker.model.toggleDivision(division.modelData.id)
                            contentItem: Row {
                                spacing: 6
                                Label { width: 12; text: SymbolGlyphs.glyph(division.modelData.expanded ? "chevron.down" : "chevron.right"); color: "#6b6b6b" }
                                Label { text: division.modelData.displayName; font.pixelSize: 12; font.weight: Font.DemiBold; color: "#6b6b6b" }
                                Label { objectName: "divisionCount"; text: "(" + division.modelData.count + ")"; font.pixelSize: 11; color: Qt.rgba(0.42, 0.42, 0.42, 0.6) }
                            }
                            FocusRing { control: parent }
                        }
                        Repeater {
                            model: division.modelData.agents
                            delegate: AbstractButton {
                                id: agentRow
                                required property var modelData
                                objectName: "agentRow"
                                width: division.width
                                leftPadding: 16
                                rightPadding: 16
                                topPadding: 8
                                bottomPadding: 8
                                onClicked: picker.model.selectAgent(modelData.id)
                                background: Rectangle {
                                    color: agentRow.modelData.isActive
                                           ? Qt.rgba(agentRow.modelData.tint.r, agentRow.modelData.tint.g, agentRow.modelData.tint.b, 0.08)
                                           : "transparent"
                                }
                                contentItem: Row {
                                    spacing: 10
                                    Label { text: agentRow.modelData.emoji; font.pixelSize: 20 }
                                    Column {
                                        spacing: 2
                                        Label {
                                            objectName: "agentName"
                                            text: agentRow.modelData.name + (agentRow.modelData.isActive ? "  " + SymbolGlyphs.glyph("checkmark.circle.fill") : "")
                                            font.pixelSize: 14
                                            font.weight: Font.Medium
                                        }
                                        Label {
                                            width: picker.width - 90
                                            text: agentRow.modelData.vibe
                                            font.pixelSize: 12
                                            color: "#6b6b6b"
                                            maximumLineCount: 2
                                            wrapMode: Text.Wrap
                                            elide: Text.ElideRight
                                        }
                                    }
                                }
                                FocusRing { control: parent }
                            }
                        }
                    }
                }
            }
        }
    }
}
