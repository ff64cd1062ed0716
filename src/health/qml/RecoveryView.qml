import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A failure explained, with the actions the person may take; an action is
// handed to the host, then the sheet closes.
Pane {
    id: view

    required property string title
    required property string message
    required property string symbol
    property string detail: ""
    property bool hasDetail: false
    // [{action, title, symbol}] in display order.
    property var actions: []
    property color accent: "#C89B3C"

    signal actionChosen(string action)
    // The close button: the failure is left as it is.
    signal closeRequested()

    implicitWidth: 380
    // As tall as its content: the details opened and four actions fit.
    implicitHeight: Math.max(260, sheetColumn.implicitHeight)
    padding: 0

    ToolButton {
        objectName: "recoveryCloseButton"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 6
        z: 1
        text: SymbolGlyphs.glyph("xmark")
        font.pixelSize: 12
        Accessible.name: "Close"
        ToolTip.visible: hovered
        ToolTip.text: "Close"
        onClicked: view.closeRequested()
    }

    ColumnLayout {
        id: sheetColumn
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 10
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 56
                implicitHeight: 56
                radius: 28
                color: Qt.rgba(1, 0, 0, 0.12)
                Label {
                    anchors.centerIn: parent
                    text: SymbolGlyphs.glyph(view.symbol)
                    font.pixelSize: 24
                    color: "#FF3B30"
                }
            }
            Label {
                objectName: "recoveryTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: view.title
                font.pixelSize: 15
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "recoveryMessage"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: view.message
                font.pixelSize: 12
                opacity: 0.65
                wrapMode: Text.Wrap
                maximumLineCount: 4
                elide: Text.ElideRight
            }
        }

        ColumnLayout {
            visible: view.hasDetail
            Layout.fillWidth: true
            Layout.topMargin: 12
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 4
            Button {
                id: detailToggle
                objectName: "errorDetailsToggle"
                flat: true
                checkable: true
                checked: false
                text: (checked ? "▾ " : "▸ ") + "Error Details"
                font.pixelSize: 11
                padding: 2
            }
            ScrollView {
                visible: detailToggle.checked
                Layout.fillWidth: true
                Layout.preferredHeight: 80
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                clip: true
                background: Rectangle { radius: 4; color: view.palette.base }
                TextArea {
                    objectName: "errorDetailText"
                    readOnly: true
                    text: view.detail
                    font.family: "monospace"
                    font.pixelSize: 11
                    opacity: 0.75
                    wrapMode: Text.WrapAnywhere
                    padding: 8
                    background: null
                }
            }
        }

        Item { Layout.fillHeight: true }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 20
            spacing: 8
            Repeater {
                model: view.actions
                delegate: Button {
                    required property var modelData
                    objectName: "recoveryAction_" + modelData.action
                    Layout.fillWidth: true
                    highlighted: modelData.action === "retry"
                    palette.button: modelData.action === "retry" ? view.accent : view.palette.button
                    topPadding: 8
                    bottomPadding: 8
                    leftPadding: 12
                    rightPadding: 12
                    contentItem: RowLayout {
                        spacing: 8
                        Label {
                            Layout.preferredWidth: 16
                            horizontalAlignment: Text.AlignHCenter
                            text: SymbolGlyphs.glyph(modelData.symbol)
                            color: parent.parent.highlighted ? "white" : view.palette.buttonText
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData.title
                            color: parent.parent.highlighted ? "white" : view.palette.buttonText
                        }
                    }
                    onClicked: view.actionChosen(modelData.action)
                }
            }
        }
    }
}
