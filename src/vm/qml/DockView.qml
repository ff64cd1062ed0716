import QtQuick
import QtQuick.Controls
import Tovimble

// The dock along the bottom of the workspace desktop: one tile per
// installed app, by name, with a dot under each app that has a window
// (minimised ones too), then the shadow-mode switch. A click opens one
// more window of the app; a double click on the Terminal switches the
// full-screen terminal.
Rectangle {
    id: dock

    required property DesktopViewModel desktop

    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 12
    radius: 16
    color: Qt.rgba(1, 1, 1, 0.55)
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.6)

    Rectangle {
        z: -1
        anchors.fill: parent
        anchors.topMargin: 2
        anchors.bottomMargin: -2
        radius: parent.radius
        color: Qt.rgba(0, 0, 0, 0.15)
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 2

        Repeater {
            model: dock.desktop.dockApps
            delegate: DockTile {
                required property var modelData
                objectName: "dock" + modelData.id.charAt(0).toUpperCase() + modelData.id.slice(1)
                label: modelData.name
                symbolName: modelData.systemImage
                tint: modelData.colorHex
                dotColor: modelData.colorHex
                running: modelData.isRunning
                badge: modelData.id === "terminal"
                onActivated: dock.desktop.openApp(modelData.id)
                onDoubleActivated: dock.desktop.toggleTerminalFullscreen(modelData.id)
            }
        }

        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 9
            height: 36
            color: "transparent"
            Rectangle {
                anchors.centerIn: parent
                width: 1
                height: 36
                color: Qt.rgba(0.4, 0.4, 0.4, 0.25)
            }
        }

        DockTile {
            id: shadowToggle
            objectName: "shadowToggle"
            readonly property bool on: dock.desktop.shadowMode
            label: on ? "Shadow ON" : "Shadow"
            labelColor: on ? WorkspacePalette.orange : palette.windowText
            labelBold: on
            symbolName: on ? "eye.slash.fill" : "eye.slash"
            symbolColor: on ? "white" : WorkspacePalette.secondaryText
            tint: on ? WorkspacePalette.orange : Qt.rgba(0.56, 0.56, 0.58, 0.35)
            outline: on ? "transparent" : Qt.rgba(1, 0.58, 0, 0.6)
            dotColor: WorkspacePalette.orange
            running: on
            toolTip: on ? "Shadow mode is ON \u2014 tools will be simulated, not run. Click to turn off."
                        : "Turn on Shadow mode to dry-run destructive tasks before they actually execute."
            onActivated: dock.desktop.toggleShadowMode()
        }
    }

    component DockTile: Item {
        id: tile
        property string label
        property string symbolName
        property color tint
        property color outline: "transparent"
        property color symbolColor: "white"
        property color labelColor: palette.windowText
        property bool labelBold: false
        property color dotColor
        property bool running: false
        property bool badge: false
        property string toolTip: ""
        signal activated()
        signal doubleActivated()
        width: 60
        height: column.implicitHeight
        ToolTip.visible: toolTip !== "" && area.containsMouse
        ToolTip.text: toolTip
        ToolTip.delay: 500

        Column {
            id: column
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 3
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 44
                height: 44
                radius: 10
                border.width: 1.2
                border.color: tile.outline
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.lighter(tile.tint, 1.25) }
                    GradientStop { position: 1; color: tile.tint }
                }
                Label {
                    anchors.centerIn: parent
                    text: SymbolGlyphs.glyph(tile.symbolName)
                    font.pixelSize: 20
                    color: tile.symbolColor
                }
                Rectangle {
                    visible: tile.badge
                    anchors.top: parent.top
                    anchors.right: parent.right
                    anchors.margins: 1
                    width: 13
                    height: 13
                    radius: 6.5
                    color: Qt.rgba(0, 0, 0, 0.5)
                    Label {
                        anchors.centerIn: parent
                        text: SymbolGlyphs.glyph("arrow.up.left.and.arrow.down.right")
                        font.pixelSize: 7
                        font.bold: true
                        color: "white"
                    }
                }
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 60
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                text: tile.label
                font.pixelSize: 10
                font.bold: tile.labelBold
                color: tile.labelColor
            }
            Rectangle {
                objectName: "runningDot"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 4
                height: 4
                radius: 2
                color: tile.running ? tile.dotColor : "transparent"
            }
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: tile.activated()
            onDoubleClicked: tile.doubleActivated()
        }
    }
}
