import QtQuick
import QtQuick.Controls
import Tovimble

// The entries of the workspace's home folder as icons in the desktop's
// top-left corner (at most 24), each with the symbol of its kind.
// A double click opens the entry in the app that suits it.
Item {
    id: icons

    required property DesktopViewModel desktop

    Flow {
        objectName: "desktopIconGrid"
        visible: icons.desktop.desktopIcons.length > 0
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.leftMargin: 16
        anchors.topMargin: 16
        width: parent.width - 32
        spacing: 4

        Repeater {
            model: icons.desktop.desktopIcons
            delegate: Item {
                id: icon
                required property var modelData
                objectName: "desktopIcon"
                property string path: modelData.path
                width: 76
                height: 80

                Column {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 4
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 48
                        height: 48
                        radius: 8
                        color: Qt.rgba(1, 1, 1, hover.hovered ? 0.2 : 0.1)
                        Label {
                            anchors.centerIn: parent
                            text: SymbolGlyphs.glyph(icon.modelData.symbol)
                            font.pixelSize: 28
                            color: "white"
                        }
                    }
                    Label {
                        id: name
                        objectName: "desktopIconName"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 72
                        topPadding: 1
                        bottomPadding: 1
                        leftPadding: 4
                        rightPadding: 4
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WrapAnywhere
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        text: icon.modelData.name
                        font.pixelSize: 10
                        color: "white"
                        style: Text.Raised
                        styleColor: Qt.rgba(0, 0, 0, 0.5)
                        // White on the wallpaper's light gold reads at under
                        // 2:1; over this plate it reads at 5:1 or more
                        // whatever lies behind (white included).
                        background: Rectangle {
                            objectName: "desktopIconNamePlate"
                            width: name.contentWidth + name.leftPadding + name.rightPadding
                            height: name.height
                            x: (name.width - width) / 2
                            radius: 4
                            color: Qt.rgba(0, 0, 0, 0.6)
                        }
                    }
                }
                HoverHandler { id: hover }
                MouseArea {
                    anchors.fill: parent
                    onDoubleClicked: icons.desktop.openFile(icon.path)
                }
            }
        }
    }
}
