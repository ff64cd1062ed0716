import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One parameter of the create sheet's hand-written action: name, type,
// the required box, a remove button, and its description.
Rectangle {
    id: row

    // {id, name, type, description, required}
    required property var param
    required property var types
    // field, value
    signal edited(string field, var value)
    signal deleteRequested()

    objectName: "parameterRow"
    implicitHeight: lines.implicitHeight + 16
    radius: 6
    color: Qt.rgba(0.56, 0.56, 0.58, 0.05)

    ColumnLayout {
        id: lines
        anchors.fill: parent
        anchors.margins: 8
        spacing: 6
        RowLayout {
            spacing: 8
            TextField {
                objectName: "parameterName"
                Layout.maximumWidth: 140
                placeholderText: "name"
                text: row.param.name
                onTextEdited: row.edited("name", text)
            }
            ComboBox {
                objectName: "parameterType"
                Layout.preferredWidth: 90
                model: row.types
                currentIndex: Math.max(0, row.types.indexOf(row.param.type))
                onActivated: index => row.edited("type", row.types[index])
            }
            CheckBox {
                objectName: "parameterRequired"
                text: "Required"
                font.pixelSize: 11
                checked: row.param.required
                onToggled: row.edited("required", checked)
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "removeParameterButton"
                text: "⊖"
                palette.buttonText: Qt.rgba(1, 0.23, 0.19, 0.7)
                onClicked: row.deleteRequested()
            }
        }
        TextField {
            objectName: "parameterDescription"
            Layout.fillWidth: true
            placeholderText: "description"
            font.pixelSize: 11
            text: row.param.description
            onTextEdited: row.edited("description", text)
        }
    }
}
