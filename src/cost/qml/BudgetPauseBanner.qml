import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The banner of a budget pause in the chat pane: the cap that was hit
// with its amounts, "Resume anyway" and "Stop". Takes no room without a
// pause.
Item {
    id: root

    required property BudgetPauseBannerViewModel viewModel

    readonly property color gold: "#C89B3C"
    visible: viewModel.visible
    implicitWidth: 480
    implicitHeight: viewModel.visible ? box.implicitHeight : 0
    width: implicitWidth
    height: implicitHeight

    Rectangle {
        id: box
        anchors.fill: parent
        implicitHeight: column.implicitHeight + 20
        radius: 10
        color: Qt.rgba(root.gold.r, root.gold.g, root.gold.b, 0.1)
        border.color: Qt.rgba(root.gold.r, root.gold.g, root.gold.b, 0.4)
        border.width: 0.5

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            anchors.topMargin: 10
            anchors.bottomMargin: 10
            spacing: 10
            RowLayout {
                spacing: 10
                Label { text: "$"; color: root.gold; font.pixelSize: 16; font.bold: true }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label { objectName: "bannerTitle"; text: root.viewModel.title; font.pixelSize: 12; font.bold: true }
                    Label {
                        objectName: "bannerDetail"
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: root.viewModel.detail
                        font.pixelSize: 11
                        color: "#8E8E93"
                    }
                }
            }
            RowLayout {
                spacing: 8
                PrimaryButton {
                    objectName: "resumeButton"
                    text: SymbolGlyphs.glyph("play.fill") + " Resume anyway"
                    font.pixelSize: 11
                    onClicked: root.viewModel.resumeAnyway()
                }
                Button {
                    objectName: "stopButton"
                    text: SymbolGlyphs.glyph("stop.fill") + " Stop"
                    font.pixelSize: 11
                    onClicked: root.viewModel.stop()
                }
            }
        }
    }
}
