import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A failure in the chat, compact: what went wrong, "Retry", and the other
// actions and the detail behind a menu. It never closes itself: the host
// clears the failure.
Rectangle {
    id: banner

    // {title, message, symbol, detail, actions: [{action, title, symbol}]}
    required property var error
    readonly property var actions: error.actions || []
    readonly property bool offersRetry: actions.some(a => a.action === "retry")
    property bool showDetail: false
    // The host can show the same advice as the full recovery sheet.
    property bool offersSheet: false

    signal actionChosen(string action)
    signal sheetRequested()

    implicitHeight: column.implicitHeight + 16
    radius: 8
    color: Qt.rgba(1, 0, 0, 0.06)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label { text: SymbolGlyphs.glyph(banner.error.symbol || ""); color: "#FF3B30" }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                Label {
                    objectName: "errorTitle"
                    text: banner.error.title || ""
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "errorText"
                    Layout.fillWidth: true
                    text: banner.error.message || ""
                    font.pixelSize: 11
                    opacity: 0.7
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
            PrimaryButton {
                objectName: "retryButton"
                visible: banner.offersRetry
                text: "Retry"
                font.pixelSize: 11
                accent: "#C89B3C"
                onClicked: banner.actionChosen("retry")
            }
            ToolButton {
                objectName: "dismissErrorButton"
                text: SymbolGlyphs.glyph("xmark")
                font.pixelSize: 11
                opacity: 0.7
                Accessible.name: "Dismiss"
                ToolTip.visible: hovered
                ToolTip.text: "Dismiss"
                onClicked: banner.actionChosen("dismiss")
            }
            ToolButton {
                objectName: "errorMenuButton"
                text: SymbolGlyphs.glyph("ellipsis.circle")
                opacity: 0.7
                onClicked: errorMenu.popup()
                Menu {
                    id: errorMenu
                    MenuItem {
                        objectName: "showRecoverySheet"
                        visible: banner.offersSheet
                        height: visible ? implicitHeight : 0
                        text: "Recovery Options…"
                        onTriggered: banner.sheetRequested()
                    }
                    Instantiator {
                        model: banner.actions.filter(a => a.action !== "retry")
                        delegate: MenuItem {
                            required property var modelData
                            objectName: "errorAction_" + modelData.action
                            text: modelData.title
                            onTriggered: banner.actionChosen(modelData.action)
                        }
                        onObjectAdded: (index, object) => errorMenu.insertItem(index + 1, object)
                        onObjectRemoved: (index, object) => errorMenu.removeItem(object)
                    }
                    MenuSeparator {
                        visible: (banner.error.detail || "") !== ""
                        height: visible ? implicitHeight : 0
                    }
                    MenuItem {
                        objectName: "showErrorDetails"
                        visible: (banner.error.detail || "") !== ""
                        height: visible ? implicitHeight : 0
                        text: "Show Details"
                        onTriggered: banner.showDetail = !banner.showDetail
                    }
                }
            }
        }
        Label {
            objectName: "errorDetail"
            visible: banner.showDetail && (banner.error.detail || "") !== ""
            Layout.fillWidth: true
            text: banner.error.detail || ""
            font.family: "monospace"
            font.pixelSize: 10
            opacity: 0.7
            wrapMode: Text.WrapAnywhere
            padding: 6
            background: Rectangle { radius: 4; color: banner.palette ? banner.palette.base : "white" }
        }
    }
}
