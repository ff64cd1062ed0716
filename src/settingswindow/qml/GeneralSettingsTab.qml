import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The General tab: "Assistant", "Automation", "Self-Critique",
// "Independence" and "Grounding (anti-hallucination)".
ColumnLayout {
    id: tab

    required property GeneralSettingsViewModel viewModel
    readonly property color secondary: "#8E8E93"
    readonly property color accentGold: "#C89B3C"

    spacing: 20

    component MetricTile: Rectangle {
        id: tile
        property string name
        property string value
        property string tip
        implicitWidth: tileColumn.implicitWidth + 20
        implicitHeight: tileColumn.implicitHeight + 12
        radius: 6
        color: palette.alternateBase
        ToolTip.visible: tileMouse.containsMouse
        ToolTip.text: tip
        MouseArea {
            id: tileMouse
            anchors.fill: parent
            hoverEnabled: true
        }
        Column {
            id: tileColumn
            anchors.centerIn: parent
            spacing: 2
            Label { text: tile.name; font.pixelSize: 9; font.weight: Font.Medium; color: tab.secondary }
            Label { text: tile.value; font.pixelSize: 14; font.weight: Font.DemiBold; font.family: "monospace" }
        }
    }

    SettingsSection {
        title: "Assistant"
        TextField {
            objectName: "assistantNameField"
            Layout.fillWidth: true
            placeholderText: "Name"
            text: tab.viewModel.assistantName
            onTextEdited: tab.viewModel.assistantName = text
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label { text: "Special Instructions"; font.pixelSize: 11; color: tab.secondary }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: 80
                background: Rectangle {
                    radius: 6
                    color: "transparent"
                    border.width: 1
                    border.color: Qt.rgba(0.56, 0.56, 0.58, 0.2)
                }
                TextArea {
                    id: instructionsEditor
                    objectName: "specialInstructionsEditor"
                    font.pixelSize: 12
                    // Tab moves on, as in every field of the window: no keyboard trap.
                    Keys.onTabPressed: (event) => {
                        instructionsEditor.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                        event.accepted = true
                    }
                    Keys.onBacktabPressed: (event) => {
                        instructionsEditor.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                        event.accepted = true
                    }
                    wrapMode: TextEdit.Wrap
                    text: tab.viewModel.specialInstructions
                    onTextChanged: if (text !== tab.viewModel.specialInstructions) tab.viewModel.specialInstructions = text
                }
            }
        }
    }

    SettingsSection {
        title: "Automation"
        Label { text: "Mode" }
        Repeater {
            model: tab.viewModel.automationOptions
            delegate: RadioButton {
                required property var modelData
                required property int index
                objectName: "automationOption" + index
                text: modelData.label
                checked: tab.viewModel.automationMode === index
                onClicked: tab.viewModel.automationMode = index
            }
        }
    }

    SettingsSection {
        title: "Self-Critique"
        Label { text: "Mode" }
        Repeater {
            model: tab.viewModel.selfCritiqueOptions
            delegate: RadioButton {
                id: critiqueOption
                required property var modelData
                required property int index
                objectName: "selfCritiqueOption" + index
                text: modelData.label
                checked: tab.viewModel.selfCritiqueMode === index
                onClicked: tab.viewModel.selfCritiqueMode = index
                contentItem: Column {
                    leftPadding: critiqueOption.indicator.width + critiqueOption.spacing
                    spacing: 2
                    Label { text: critiqueOption.modelData.label }
                    Label { text: critiqueOption.modelData.description; font.pixelSize: 11; color: tab.secondary }
                }
            }
        }
        RowLayout {
            spacing: 8
            Label {
                objectName: "iterationsLabel"
                text: tab.viewModel.maxCritiqueIterationsLabel
            }
            SpinBox {
                objectName: "iterationsStepper"
                from: 0
                to: 5
                value: tab.viewModel.maxCritiqueIterations
                onValueModified: tab.viewModel.maxCritiqueIterations = value
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label { text: "Pass threshold" }
            Slider {
                objectName: "thresholdSlider"
                Layout.fillWidth: true
                from: 0
                to: 10
                stepSize: 0.5
                snapMode: Slider.SnapAlways
                value: tab.viewModel.critiquePassThreshold
                onMoved: tab.viewModel.critiquePassThreshold = value
            }
            Label {
                Layout.preferredWidth: 30
                horizontalAlignment: Text.AlignRight
                text: tab.viewModel.critiquePassThresholdText
                font.pixelSize: 11
                font.family: "monospace"
                color: tab.secondary
            }
        }
    }

    SettingsSection {
        title: "Independence"
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.MarkdownText
            text: "How aggressively the agent should make assumptions vs. ask for clarification. The `UncertaintyCalibrator` scores every clarifying question and biases the verdict by your choice here."
            font.pixelSize: 11
            color: tab.secondary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Slider {
                objectName: "independenceSlider"
                Layout.fillWidth: true
                from: 0
                to: 2
                stepSize: 1
                snapMode: Slider.SnapAlways
                value: tab.viewModel.independenceSliderValue
                onMoved: tab.viewModel.independenceSliderValue = value
            }
            RowLayout {
                Layout.fillWidth: true
                Label { text: "Cautious"; font.pixelSize: 10; color: tab.secondary }
                Item { Layout.fillWidth: true }
                Label { text: "Balanced"; font.pixelSize: 10; color: tab.secondary }
                Item { Layout.fillWidth: true }
                Label { text: "Bold"; font.pixelSize: 10; color: tab.secondary }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Label { text: SymbolGlyphs.glyph("questionmark.bubble.fill"); font.pixelSize: 11; color: tab.accentGold }
            Label {
                objectName: "independenceName"
                text: tab.viewModel.independenceName
                font.pixelSize: 12
                font.weight: Font.Medium
            }
            Label { text: "—"; color: tab.secondary }
            Label {
                objectName: "independenceDescription"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: tab.viewModel.independenceDescription
                font.pixelSize: 11
                color: tab.secondary
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 2
            Layout.bottomMargin: 2
            implicitHeight: 1
            color: Qt.rgba(0.56, 0.56, 0.58, 0.3)
        }
        Label { text: "Calibrator metrics"; font.pixelSize: 11; font.weight: Font.Medium }
        RowLayout {
            spacing: 12
            MetricTile {
                objectName: "askRateTile"
                name: "Ask rate"
                value: tab.viewModel.askRateText
                tip: "% of turns where the agent asked a clarifying question. Anthropic's human baseline is ~7%."
            }
            MetricTile {
                objectName: "suppressedTile"
                name: "Suppressed"
                value: tab.viewModel.suppressedText
                tip: "Questions the calibrator suppressed before they ever reached you."
            }
            MetricTile {
                objectName: "totalTurnsTile"
                name: "Total turns"
                value: tab.viewModel.totalTurnsText
                tip: "Total assistant turns the calibrator scored."
            }
        }
    }

    SettingsSection {
        title: "Grounding (anti-hallucination)"
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "After each reply, extracts factual claims (file paths, line numbers, command outputs, URLs) and verifies them against the VM and recent tool calls."
            font.pixelSize: 11
            color: tab.secondary
        }
        TabBar {
            objectName: "groundingPicker"
            Layout.preferredWidth: 360
            currentIndex: tab.viewModel.groundingMode
            Repeater {
                model: tab.viewModel.groundingOptions
                delegate: TabButton {
                    required property var modelData
                    required property int index
                    objectName: "groundingOption" + index
                    text: modelData.label
                    onClicked: tab.viewModel.groundingMode = index
                }
            }
        }
        Label {
            objectName: "groundingDescription"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: tab.viewModel.groundingDescription
            font.pixelSize: 10
            color: tab.secondary
        }
    }
}
