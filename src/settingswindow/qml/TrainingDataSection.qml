import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Tovimble

// The "Training Data" section: the opt-in switch, the number and size of
// the kept examples, export, re-scan and delete (after a confirmation).
ColumnLayout {
    id: section

    required property TrainingDataViewModel trainingData
    property color accentGold: "#C89B3C"
    readonly property color secondary: "#8E8E93"

    spacing: 10

    // Each showing recounts the folder: files changed outside the app show up.
    Component.onCompleted: trainingData.refresh()
    onVisibleChanged: if (visible) trainingData.refresh()

    Label {
        objectName: "trainingDataExplanation"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.MarkdownText
        text: section.trainingData.explanation
        font.pixelSize: 11
        color: section.secondary
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        ColumnLayout {
            spacing: 1
            Label { text: "Collect training data"; font.pixelSize: 13 }
            Label { text: "Off by default — opt in"; font.pixelSize: 11; color: section.secondary }
        }
        Item { Layout.fillWidth: true }
        Switch {
            objectName: "collectTrainingDataSwitch"
            checked: section.trainingData.collect
            palette.highlight: section.accentGold
            onToggled: section.trainingData.collect = checked
        }
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        implicitHeight: 1
        color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Repeater {
            model: [
                { label: "Examples", symbol: "doc.text.magnifyingglass", value: String(section.trainingData.exampleCount), name: "trainingDataExamples" },
                { label: "Disk usage", symbol: "internaldrive", value: section.trainingData.diskUsageText, name: "trainingDataDiskUsage" }
            ]
            delegate: Rectangle {
                id: card
                required property var modelData
                Layout.fillWidth: true
                implicitHeight: cardRow.implicitHeight + 16
                radius: 6
                color: Qt.rgba(0.56, 0.56, 0.58, 0.08)
                RowLayout {
                    id: cardRow
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 8
                    Label {
                        Layout.preferredWidth: 16
                        horizontalAlignment: Text.AlignHCenter
                        text: SymbolGlyphs.glyph(card.modelData.symbol)
                        color: section.accentGold
                    }
                    ColumnLayout {
                        spacing: 1
                        Label { text: card.modelData.label; font.pixelSize: 10; color: section.secondary }
                        Label {
                            objectName: card.modelData.name
                            text: card.modelData.value
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            font.family: "monospace"
                        }
                    }
                    Item { Layout.fillWidth: true }
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Button {
            objectName: "exportTrainingDataButton"
            text: SymbolGlyphs.glyph("square.and.arrow.up") + "  Export…"
            enabled: section.trainingData.exampleCount > 0 && !section.trainingData.isBusy
            onClicked: exportDialog.openWith("tovimble-training.jsonl")
        }
        Button {
            objectName: "deleteTrainingDataButton"
            text: SymbolGlyphs.glyph("trash") + "  Delete all"
            palette.buttonText: enabled ? "#FF3B30" : section.secondary
            enabled: section.trainingData.exampleCount > 0 && !section.trainingData.isBusy
            onClicked: deleteConfirm.open()
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "rescanTrainingDataButton"
            text: SymbolGlyphs.glyph("arrow.clockwise")
            ToolTip.visible: hovered
            ToolTip.text: "Re-scan the training data folder"
            onClicked: section.trainingData.refresh()
        }
    }

    Label {
        objectName: "trainingDataActionMessage"
        visible: section.trainingData.lastActionMessage !== ""
        text: section.trainingData.lastActionMessage
        // The notice names the whole path written: it wraps, anywhere in a long name.
        Layout.fillWidth: true
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        font.pixelSize: 11
        color: section.secondary
    }
    Label {
        objectName: "trainingDataError"
        visible: section.trainingData.lastError !== ""
        text: section.trainingData.lastError
        font.pixelSize: 11
        color: "#FF3B30"
    }

    SaveFileDialog {
        id: exportDialog
        objectName: "trainingDataExportDialog"
        title: "Export Tovimble Training Data"
        nameFilters: ["JSON Lines (*.jsonl)", "JSON (*.json)"]
        onSaveChosen: (file, replace) => section.trainingData.exportTo(file, replace)
        onRejected: section.trainingData.exportCancelled()
    }

    Dialog {
        id: deleteConfirm
        objectName: "trainingDataDeleteConfirm"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Delete all training data?"
        Label {
            width: 320
            wrapMode: Text.Wrap
            text: "This permanently removes every JSONL file in the training data folder. There is no undo."
        }
        // "Cancel" first, then the destructive choice.
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            Button {
                objectName: "trainingDataDeleteCancel"
                text: "Cancel"
                onClicked: deleteConfirm.reject()
            }
            Button {
                objectName: "trainingDataDeleteConfirmButton"
                text: "Delete all"
                palette.buttonText: "#FF3B30"
                onClicked: {
                    section.trainingData.deleteAll()
                    deleteConfirm.close()
                }
            }
            Item { implicitWidth: 4 }
        }
    }
}
