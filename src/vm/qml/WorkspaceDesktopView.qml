import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The workspace sheet: a small desktop with a dock of the workspace's apps
// and one app window at a time. A double click on the Terminal icon, or
// the Terminal window's title-bar button, opens the full-screen terminal.
Rectangle {
    id: root

    required property VMState vmState
    // Null without a workspace bridge.
    property VMTerminalApp terminalApp
    property VMLinuxApp linuxApp
    // The edit history; null without the agent database.
    property VMHistoryApp historyApp
    property VMDatabaseApp databaseApp
    // The browser; null without a network.
    property VMBrowserApp browserApp
    // "terminal", "linux", "history", "database", "browser" or "" (no
    // window open).
    property string openApp: ""
    signal done()
    signal openReadiness()

    implicitWidth: 900
    implicitHeight: 600
    gradient: Gradient {
        GradientStop { position: 0; color: "#2B3A4A" }
        GradientStop { position: 1; color: "#16202A" }
    }

    component DockIcon: Item {
        id: icon
        property string appID
        property string symbol
        property string label
        property color tint: "#5F5E5A"
        signal activated()
        signal doubleActivated()
        width: 64
        height: 64
        opacity: enabled ? 1 : 0.4
        Rectangle {
            id: tile
            anchors.horizontalCenter: parent.horizontalCenter
            width: 44
            height: 44
            radius: 10
            color: icon.tint
            border.width: root.openApp === icon.appID ? 2 : 0
            border.color: "white"
            Label {
                anchors.centerIn: parent
                text: SymbolGlyphs.glyph(icon.symbol)
                font.pixelSize: 18
                font.bold: true
                color: "white"
            }
        }
        Label {
            anchors.top: tile.bottom
            anchors.topMargin: 2
            anchors.horizontalCenter: parent.horizontalCenter
            text: icon.label
            font.pixelSize: 10
            color: "white"
        }
        MouseArea {
            anchors.fill: parent
            onClicked: icon.activated()
            onDoubleClicked: icon.doubleActivated()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 10
            Label { text: "Workspace"; font.pixelSize: 15; font.bold: true; color: "white" }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "workspaceDoneButton"
                text: "Done"
                onClicked: root.done()
            }
        }

        // The app window
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Rectangle {
                id: appWindow
                objectName: "appWindow"
                visible: root.openApp !== ""
                anchors.fill: parent
                anchors.margins: 16
                radius: 8
                color: "#1C1C1E"
                clip: true
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 10
                        Layout.rightMargin: 6
                        Layout.preferredHeight: 28
                        spacing: 8
                        ToolButton {
                            objectName: "closeWindowButton"
                            flat: true
                            background: null
                            contentItem: Label { text: SymbolGlyphs.glyph("xmark"); color: "#FF5F57"; font.pixelSize: 12 }
                            onClicked: root.openApp = ""
                        }
                        Label {
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: root.openApp === "terminal" ? "Terminal"
                                : root.openApp === "history" ? "Edit History"
                                : root.openApp === "database" ? "Database"
                                : root.openApp === "browser" ? "Browser" : "Linux"
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: "#D0D0D0"
                        }
                        ToolButton {
                            objectName: "fullscreenButton"
                            visible: root.openApp === "terminal"
                            flat: true
                            background: null
                            hoverEnabled: true
                            ToolTip.visible: hovered
                            ToolTip.text: "Open terminal in fullscreen"
                            contentItem: Label {
                                text: SymbolGlyphs.glyph("arrow.up.left.and.arrow.down.right")
                                color: "#D0D0D0"
                                font.pixelSize: 13
                            }
                            onClicked: root.toggleFullscreen()
                        }
                    }
                    Loader {
                        objectName: "appContent"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        sourceComponent: root.openApp === "terminal" ? terminalWindow
                                       : root.openApp === "linux" ? linuxWindow
                                       : root.openApp === "history" ? historyWindow
                                       : root.openApp === "database" ? databaseWindow
                                       : root.openApp === "browser" ? browserWindow : null
                    }
                }
            }
            Label {
                anchors.centerIn: parent
                visible: root.openApp === ""
                text: "Open an app from the dock."
                color: Qt.rgba(1, 1, 1, 0.5)
            }
        }

        // The dock
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 10
            implicitWidth: dock.implicitWidth + 24
            implicitHeight: dock.implicitHeight + 12
            radius: 14
            color: Qt.rgba(1, 1, 1, 0.12)
            Row {
                id: dock
                anchors.centerIn: parent
                spacing: 8
                DockIcon {
                    objectName: "dockTerminal"
                    appID: "terminal"
                    // Only apps the app store counts as installed.
                    visible: root.vmState.dockAppIDs.indexOf("terminal") >= 0
                    symbol: "terminal.fill"
                    label: "Terminal"
                    enabled: root.terminalApp !== null
                    onActivated: root.openApp = "terminal"
                    onDoubleActivated: root.toggleFullscreen()
                }
                DockIcon {
                    objectName: "dockLinux"
                    appID: "linux"
                    visible: root.vmState.dockAppIDs.indexOf("linux") >= 0
                    symbol: "desktopcomputer"
                    label: "Linux"
                    tint: "#3C6E47"
                    enabled: root.linuxApp !== null
                    onActivated: root.openApp = "linux"
                }
                DockIcon {
                    objectName: "dockHistory"
                    appID: "history"
                    visible: root.vmState.dockAppIDs.indexOf("history") >= 0
                    symbol: "clock.arrow.circlepath"
                    label: "History"
                    tint: "#6B4FA0"
                    enabled: root.historyApp !== null
                    onActivated: root.openApp = "history"
                }
                DockIcon {
                    objectName: "dockDatabase"
                    appID: "database"
                    visible: root.vmState.dockAppIDs.indexOf("database") >= 0
                    symbol: "cylinder.split.1x2.fill"
                    label: "Database"
                    tint: "#C084FC"
                    enabled: root.databaseApp !== null
                    onActivated: root.openApp = "database"
                }
                DockIcon {
                    objectName: "dockBrowser"
                    appID: "browser"
                    visible: root.vmState.dockAppIDs.indexOf("browser") >= 0
                    symbol: "globe"
                    label: "Browser"
                    tint: "#1D9E75"
                    enabled: root.browserApp !== null
                    onActivated: root.openApp = "browser"
                }
                DockIcon {
                    objectName: "dockReadiness"
                    appID: "readiness"
                    symbol: "cpu"
                    label: "VM Readiness"
                    tint: "#44546A"
                    onActivated: root.openReadiness()
                }
            }
        }
    }

    function toggleFullscreen() {
        if (root.vmState.isTerminalFullscreen)
            root.vmState.exitTerminalFullscreen()
        else
            root.vmState.enterTerminalFullscreen()
    }

    Component {
        id: terminalWindow
        TerminalAppView {
            terminalApp: root.terminalApp
            vmState: root.vmState
        }
    }
    Component {
        id: historyWindow
        HistoryAppView {
            historyApp: root.historyApp
        }
    }
    Component {
        id: databaseWindow
        DatabaseAppView {
            databaseApp: root.databaseApp
        }
    }
    Component {
        id: browserWindow
        BrowserAppView {
            browserApp: root.browserApp
        }
    }
    Component {
        id: linuxWindow
        LinuxTerminalView {
            linuxApp: root.linuxApp
        }
    }
}
