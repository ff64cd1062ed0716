import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Defines a custom tool by hand: a name, what it is for, a base URL and
// its key; optionally one hand-written action, else one generated action
// per HTTP method. The key goes to the keyring, never into the manifest.
Pane {
    id: sheet

    required property CreateToolViewModel viewModel
    readonly property color secondary: "#8E8E93"

    signal done()

    objectName: "createToolView"
    implicitWidth: 540
    implicitHeight: 640
    padding: 0
    focus: true

    function save() {
        if (sheet.viewModel.save())
            sheet.done()
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.visible && sheet.viewModel.canSave
        onActivated: sheet.save()
    }
    Shortcut {
        sequence: "Escape"
        enabled: sheet.visible
        onActivated: sheet.done()
    }

    component FieldLabel: Label {
        font.pixelSize: 11
        color: sheet.secondary
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 20
            Layout.bottomMargin: 12
            Label {
                text: "Create Custom Tool"
                font.pixelSize: 17
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "closeCreateButton"
                text: SymbolGlyphs.glyph("xmark.circle.fill")
                palette.buttonText: sheet.secondary
                onClicked: sheet.done()
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }

        ScrollView {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn

            ColumnLayout {
                width: scroller.availableWidth - 40
                x: 20
                y: 20
                spacing: 18

                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "Paste a base URL and an API key. The agent will figure out how to use it from your description."
                    font.pixelSize: 11
                    color: sheet.secondary
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    FieldLabel { text: "Name" }
                    TextField {
                        objectName: "toolNameField"
                        Layout.fillWidth: true
                        placeholderText: "Weather API"
                        text: sheet.viewModel.name
                        onTextEdited: sheet.viewModel.name = text
                        Component.onCompleted: forceActiveFocus()
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    FieldLabel { text: "Description" }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: Math.min(90, Math.max(60, descriptionEditor.implicitHeight + 8))
                        radius: 6
                        color: "transparent"
                        border.color: Qt.rgba(0.56, 0.56, 0.58, 0.3)
                        border.width: 1
                        TextArea {
                            id: descriptionEditor
                            objectName: "toolDescriptionField"
                            anchors.fill: parent
                            anchors.margins: 4
                            wrapMode: TextEdit.Wrap
                            font.pixelSize: 12
                            background: null
                            text: sheet.viewModel.description
                            onTextChanged: if (text !== sheet.viewModel.description) sheet.viewModel.description = text
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "What does this tool do? When should the agent use it? E.g. \"Weather data for any city. Use to answer weather questions.\""
                        font.pixelSize: 10
                        color: sheet.secondary
                        opacity: 0.8
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    FieldLabel { text: "Base URL" }
                    TextField {
                        objectName: "toolEndpointField"
                        Layout.fillWidth: true
                        placeholderText: "https://api.example.com/v1"
                        text: sheet.viewModel.endpoint
                        onTextEdited: sheet.viewModel.endpoint = text
                    }
                }

                Label {
                    text: "AUTHENTICATION"
                    font.pixelSize: 11
                    font.bold: true
                    color: sheet.secondary
                }
                RowLayout {
                    objectName: "authPicker"
                    spacing: 0
                    Repeater {
                        model: sheet.viewModel.authTypes
                        delegate: Button {
                            required property var modelData
                            objectName: "auth_" + modelData.value
                            text: modelData.label
                            checkable: true
                            checked: sheet.viewModel.authType === modelData.value
                            onClicked: sheet.viewModel.authType = modelData.value
                        }
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    visible: sheet.viewModel.authType === "apiKey"
                    spacing: 4
                    FieldLabel { text: "Header Name" }
                    TextField {
                        objectName: "authHeaderField"
                        Layout.fillWidth: true
                        placeholderText: "X-API-Key"
                        text: sheet.viewModel.authHeader
                        onTextEdited: sheet.viewModel.authHeader = text
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    visible: sheet.viewModel.authType !== "none"
                    spacing: 4
                    FieldLabel { text: "API Key / Secret" }
                    TextField {
                        objectName: "authSecretField"
                        Layout.fillWidth: true
                        echoMode: TextInput.Password
                        placeholderText: "Stored in your keyring — never in the manifest"
                        text: sheet.viewModel.authSecret
                        onTextEdited: sheet.viewModel.authSecret = text
                    }
                }

                // Advanced: one hand-written action.
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Button {
                        objectName: "advancedToggle"
                        flat: true
                        leftPadding: 0
                        text: (sheet.viewModel.advancedExpanded ? SymbolGlyphs.glyph("chevron.down")
                                                                : SymbolGlyphs.glyph("chevron.right"))
                              + "  Advanced (custom action schema)"
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        onClicked: sheet.viewModel.advancedExpanded = !sheet.viewModel.advancedExpanded
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        visible: sheet.viewModel.advancedExpanded
                        spacing: 12
                        Label {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: "Skip this section to auto-generate one action per HTTP method (recommended)."
                            font.pixelSize: 10
                            color: sheet.secondary
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            ComboBox {
                                objectName: "methodPicker"
                                Layout.preferredWidth: 90
                                model: sheet.viewModel.methods
                                currentIndex: Math.max(0, sheet.viewModel.methods.indexOf(sheet.viewModel.method))
                                onActivated: index => sheet.viewModel.method = sheet.viewModel.methods[index]
                            }
                            TextField {
                                objectName: "actionNameField"
                                Layout.fillWidth: true
                                placeholderText: "action_name"
                                text: sheet.viewModel.actionName
                                onTextEdited: sheet.viewModel.actionName = text
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            FieldLabel { text: "What this action does" }
                            TextField {
                                objectName: "actionDescriptionField"
                                Layout.fillWidth: true
                                placeholderText: "Get current weather for a city"
                                text: sheet.viewModel.actionDescription
                                onTextEdited: sheet.viewModel.actionDescription = text
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            FieldLabel { text: "Path Template" }
                            TextField {
                                objectName: "pathTemplateField"
                                Layout.fillWidth: true
                                placeholderText: "Optional, e.g. /current/{city}"
                                text: sheet.viewModel.pathTemplate
                                onTextEdited: sheet.viewModel.pathTemplate = text
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            Label {
                                text: "PARAMETERS"
                                font.pixelSize: 11
                                font.bold: true
                                color: sheet.secondary
                            }
                            Item { Layout.fillWidth: true }
                            Button {
                                objectName: "addParameterButton"
                                text: SymbolGlyphs.glyph("plus") + " Add"
                                font.pixelSize: 11
                                onClicked: sheet.viewModel.addParameter()
                            }
                        }
                        Label {
                            visible: sheet.viewModel.parameters.length === 0
                            text: "No parameters yet. Add one if your action takes input."
                            font.pixelSize: 10
                            color: sheet.secondary
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 6
                            Repeater {
                                model: sheet.viewModel.parameters
                                delegate: ParameterRow {
                                    required property var modelData
                                    Layout.fillWidth: true
                                    param: modelData
                                    types: sheet.viewModel.parameterTypes
                                    onEdited: (field, value) => sheet.viewModel.setParameterField(modelData.id, field, value)
                                    onDeleteRequested: sheet.viewModel.removeParameter(modelData.id)
                                }
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "createErrorBox"
                    Layout.fillWidth: true
                    visible: sheet.viewModel.errorText.length > 0
                    implicitHeight: createError.implicitHeight + 20
                    radius: 6
                    color: Qt.rgba(1, 0.23, 0.19, 0.08)
                    Label {
                        id: createError
                        objectName: "createErrorText"
                        anchors.fill: parent
                        anchors.margins: 10
                        wrapMode: Text.Wrap
                        text: sheet.viewModel.errorText
                        font.pixelSize: 11
                        color: "#FF3B30"
                    }
                }
                Item { implicitHeight: 4 }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancelCreateButton"
                text: "Cancel"
                onClicked: sheet.done()
            }
            PrimaryButton {
                objectName: "saveToolButton"
                enabled: sheet.viewModel.canSave
                text: sheet.viewModel.isSaving ? "" : "Save Tool"
                onClicked: sheet.save()
            }
        }
    }
}
