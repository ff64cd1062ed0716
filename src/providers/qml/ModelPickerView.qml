import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Chooses the model of the selected provider: a plain name field for a
// cloud provider; for a local one a menu of the models its server serves
// and the GGUF files on disk, a refresh button and a field for a typed
// name. It writes nothing but the name: `modelChosen` reports a choice.
ColumnLayout {
    id: picker

    property ModelDiscoveryService discoveryService
    property string provider
    property string baseURL
    property string modelName
    property bool showManualEntry: false

    signal modelChosen(string name)
    // Return in a name field.
    signal accepted()

    // Into the name field (the typed one of a local server).
    function focusField() {
        const field = modelLoader.item ? (modelLoader.item.nameField || modelLoader.item) : null
        if (field)
            field.forceActiveFocus()
    }

    readonly property ModelPickerModel logic: pickerModel
    readonly property var statusColors: ({ green: "#2e9d4f", orange: "#d9822b", blue: "#2f6fd6", secondary: "#8a8a8a" })

    spacing: 6

    ModelPickerModel {
        id: pickerModel
        discoveryService: picker.discoveryService
        provider: picker.provider
        baseURL: picker.baseURL
        modelName: picker.modelName
        onModelChosen: name => picker.modelChosen(name)
    }

    Loader {
        id: modelLoader
        Layout.fillWidth: true
        sourceComponent: pickerModel.isLocal ? localLayout : cloudLayout
    }

    Component {
        id: cloudLayout
        TextField {
            objectName: "modelField"
            placeholderText: "Model Name"
            text: picker.modelName
            onTextEdited: pickerModel.type(text)
            onAccepted: picker.accepted()
        }
    }

    Component {
        id: localLayout
        ColumnLayout {
            readonly property Item nameField: menuButton
            spacing: 6
            // After the page is built: the listing changes what the page binds to.
            Component.onCompleted: Qt.callLater(pickerModel.appear)

            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                Button {
                    id: menuButton
                    objectName: "modelMenuButton"
                    Layout.fillWidth: true
                    flat: true
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 6
                    bottomPadding: 6
                    background: Rectangle {
                        radius: 6
                        color: "white"
                        border.color: Qt.rgba(0, 0, 0, 0.15)
                        border.width: 0.5
                    }
                    contentItem: RowLayout {
                        spacing: 6
                        Label {
                            objectName: "modelStatusSymbol"
                            text: SymbolGlyphs.glyph(pickerModel.statusSymbol)
                            color: picker.statusColors[pickerModel.statusColor]
                            font.pixelSize: 11
                        }
                        Label {
                            objectName: "modelMenuLabel"
                            Layout.fillWidth: true
                            text: picker.modelName === "" ? "Select a model…" : picker.modelName
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                        }
                        Label {
                            text: SymbolGlyphs.glyph("chevron.up.chevron.down")
                            color: "#8a8a8a"
                            font.pixelSize: 10
                        }
                    }
                    onClicked: modelMenu.popup(menuButton, 0, menuButton.height)
                }
                ToolButton {
                    objectName: "modelRefreshButton"
                    text: SymbolGlyphs.glyph("arrow.clockwise")
                    font.pixelSize: 12
                    enabled: pickerModel.apiState !== "loading"
                    ToolTip.visible: hovered
                    ToolTip.text: "Refresh model list from " + pickerModel.menuTitle.replace(/ Models$/, "")
                    onClicked: pickerModel.refresh()
                }
            }

            RowLayout {
                visible: picker.showManualEntry
                spacing: 6
                Layout.fillWidth: true
                TextField {
                    objectName: "manualModelField"
                    Layout.fillWidth: true
                    placeholderText: "Type model name…"
                    font.pixelSize: 12
                    text: picker.modelName
                    onTextEdited: pickerModel.type(text)
                    onAccepted: picker.accepted()
                }
                ToolButton {
                    text: SymbolGlyphs.glyph("xmark.circle.fill")
                    palette.buttonText: "#8a8a8a"
                    onClicked: picker.showManualEntry = false
                }
            }

            Label {
                objectName: "modelListError"
                visible: pickerModel.apiState === "error"
                Layout.fillWidth: true
                text: pickerModel.apiMessage
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: picker.statusColors.orange
                wrapMode: Text.Wrap
            }

            Menu {
                id: modelMenu
                objectName: "modelMenu"
                function indexOf(item) {
                    for (let i = 0; i < count; ++i) {
                        if (itemAt(i) === item)
                            return i
                    }
                    return count
                }
                // Each section's entries, its placeholder included, come
                // from one list, so the menu never holds hidden items.
                readonly property var apiEntries: pickerModel.apiState === "error" ? [{ kind: "retry" }]
                    : pickerModel.apiState !== "loaded" ? [{ kind: "loading" }]
                    : pickerModel.apiModels.length === 0 ? [{ kind: "empty" }]
                    : pickerModel.apiModels.map(model => Object.assign({ kind: "model" }, model))
                readonly property var fileEntries: pickerModel.localFiles.length === 0 ? [{ kind: "empty" }]
                    : pickerModel.localFiles.map(file => Object.assign({ kind: "file" }, file))
                      .concat(pickerModel.moreFilesText !== "" ? [{ kind: "more" }] : [])

                MenuItem {
                    id: apiHeader
                    enabled: false
                    text: pickerModel.menuTitle
                    font.weight: Font.DemiBold
                }
                Instantiator {
                    model: modelMenu.apiEntries
                    delegate: MenuItem {
                        required property var modelData
                        objectName: modelData.kind === "model" ? "modelItem_" + modelData.id : "modelStatusItem_" + modelData.kind
                        enabled: modelData.kind === "model" || modelData.kind === "retry"
                        text: modelData.kind === "retry" ? SymbolGlyphs.glyph("arrow.clockwise") + "  Retry"
                            : modelData.kind === "loading" ? SymbolGlyphs.glyph("hourglass") + "  Loading models…"
                            : modelData.kind === "empty" ? SymbolGlyphs.glyph("exclamationmark.triangle") + "  No models available"
                            : (modelData.isChosen ? SymbolGlyphs.glyph("checkmark") + "  " : "") + modelData.id
                              + (modelData.sizeText !== "" ? "   " + modelData.sizeText : "")
                              + (modelData.parameterSize !== "" ? " (" + modelData.parameterSize + ")" : "")
                        onTriggered: modelData.kind === "retry" ? pickerModel.refresh() : pickerModel.choose(modelData.id)
                    }
                    onObjectAdded: (index, object) => modelMenu.insertItem(modelMenu.indexOf(apiHeader) + 1 + index, object)
                    onObjectRemoved: (index, object) => modelMenu.removeItem(object)
                }
                MenuSeparator { }
                MenuItem {
                    id: filesHeader
                    enabled: false
                    text: "Local Model Files"
                    font.weight: Font.DemiBold
                }
                Instantiator {
                    model: modelMenu.fileEntries
                    delegate: MenuItem {
                        required property var modelData
                        objectName: modelData.kind === "file" ? "fileItem_" + modelData.displayName : "fileStatusItem_" + modelData.kind
                        enabled: modelData.kind === "file"
                        text: modelData.kind === "empty" ? SymbolGlyphs.glyph("doc.questionmark") + "  No GGUF files found"
                            : modelData.kind === "more" ? pickerModel.moreFilesText
                            : modelData.displayName + (modelData.sizeText !== "" ? "   " + modelData.sizeText : "")
                        onTriggered: pickerModel.choose(modelData.displayName)
                    }
                    onObjectAdded: (index, object) => modelMenu.insertItem(modelMenu.indexOf(filesHeader) + 1 + index, object)
                    onObjectRemoved: (index, object) => modelMenu.removeItem(object)
                }
                MenuSeparator { }
                MenuItem {
                    text: SymbolGlyphs.glyph("folder") + "  Browse for Model File…"
                    onTriggered: pickerModel.browse()
                }
                MenuItem {
                    objectName: "manualEntryItem"
                    text: SymbolGlyphs.glyph("keyboard") + "  " + (picker.showManualEntry ? "Hide Manual Entry" : "Enter Manually…")
                    onTriggered: picker.showManualEntry = !picker.showManualEntry
                }
            }
        }
    }
}
