import QtQuick
import QtQuick.Controls
import Tovimble

// One window of the workspace desktop: a 32-point title bar (close,
// minimise, maximise, the app's symbol and title, the terminal's
// full-screen button), then the app's content. The title bar moves the
// window, the bottom-right handle resizes it (never below 300 × 200), a
// press anywhere brings it to the front. Only the live offsets of a drag
// are kept here; every lasting change goes through the desktop's model.
Item {
    id: chrome

    required property DesktopViewModel desktop
    property var apps: null
    required property string windowID
    required property string appID
    required property string title
    required property string symbol
    required property string colorHex
    required property real frameX
    required property real frameY
    required property real frameWidth
    required property real frameHeight
    required property real zIndex
    required property bool isActive
    required property bool isMinimized
    required property bool isMaximized
    required property bool acceptsFileDrop
    // The file the window was opened on; empty for none.
    required property string filePath
    property size desktopSize: Qt.size(0, 0)
    readonly property color appColor: colorHex
    // Live translation of a title-bar drag and growth of a resize drag.
    property point dragOffset: Qt.point(0, 0)
    property size resizeOffset: Qt.size(0, 0)
    readonly property real minimumWidth: 300
    readonly property real minimumHeight: 200
    readonly property real titleBarHeight: 32
    signal filesDropped(string appID, var urls)

    objectName: "window_" + appID
    visible: !isMinimized
    z: zIndex
    x: (isMaximized ? 0 : frameX) + dragOffset.x
    y: (isMaximized ? 0 : frameY) + dragOffset.y
    width: (isMaximized ? desktopSize.width : frameWidth) + resizeOffset.width
    height: (isMaximized ? desktopSize.height - 70 : frameHeight) + resizeOffset.height

    // The shadow: darker and wider while the window is active.
    Rectangle {
        x: chrome.isActive ? -4 : -2
        y: chrome.isActive ? -2 : 0
        width: parent.width + 2 * -x
        height: parent.height + (chrome.isActive ? 8 : 4)
        radius: 12
        color: "black"
        opacity: chrome.isActive ? 0.2 : 0.1
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        radius: 8
        color: palette.window
        clip: true

        Column {
            anchors.fill: parent

            // Title bar
            Rectangle {
                id: titleBar
                objectName: "titleBar"
                width: parent.width
                height: chrome.titleBarHeight
                color: chrome.isActive ? Qt.rgba(chrome.appColor.r, chrome.appColor.g, chrome.appColor.b, 0.08) : palette.window
                radius: 8

                MouseArea {
                    id: mover
                    objectName: "titleBarDragArea"
                    anchors.fill: parent
                    property point pressedAt
                    property bool dragging: false
                    onPressed: (mouse) => {
                        pressedAt = mapToItem(chrome.parent, mouse.x, mouse.y)
                        dragging = false
                    }
                    onPositionChanged: (mouse) => {
                        const at = mapToItem(chrome.parent, mouse.x, mouse.y)
                        const dx = at.x - pressedAt.x
                        const dy = at.y - pressedAt.y
                        if (!dragging && Math.hypot(dx, dy) < 10)
                            return
                        dragging = true
                        chrome.dragOffset = Qt.point(dx, dy)
                    }
                    onReleased: {
                        if (dragging)
                            chrome.desktop.moveWindow(chrome.windowID, chrome.dragOffset.x, chrome.dragOffset.y)
                        dragging = false
                        chrome.dragOffset = Qt.point(0, 0)
                    }
                    onCanceled: {
                        dragging = false
                        chrome.dragOffset = Qt.point(0, 0)
                    }
                    onDoubleClicked: chrome.desktop.toggleMaximize(chrome.windowID)
                }

                Row {
                    anchors.left: parent.left
                    anchors.leftMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    WindowButton {
                        objectName: "closeButton"
                        fill: "#FF5F57"
                        symbolName: "xmark"
                        onActivated: chrome.desktop.closeWindow(chrome.windowID)
                    }
                    WindowButton {
                        objectName: "minimizeButton"
                        fill: "#FEBC2E"
                        symbolName: "minus"
                        onActivated: chrome.desktop.minimizeWindow(chrome.windowID)
                    }
                    WindowButton {
                        objectName: "maximizeButton"
                        fill: "#28C840"
                        symbolName: "arrow.up.left.and.arrow.down.right"
                        onActivated: chrome.desktop.toggleMaximize(chrome.windowID)
                    }
                }

                Row {
                    anchors.centerIn: parent
                    spacing: 4
                    width: Math.min(implicitWidth, parent.width - 160)
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: SymbolGlyphs.glyph(chrome.symbol)
                        font.pixelSize: 10
                        opacity: 0.6
                    }
                    Label {
                        objectName: "windowTitle"
                        anchors.verticalCenter: parent.verticalCenter
                        text: chrome.title
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        opacity: 0.8
                        elide: Text.ElideRight
                    }
                }

                // Only the terminal's window has one.
                Loader {
                    active: chrome.appID === "terminal"
                    anchors.right: parent.right
                    anchors.rightMargin: 6
                    anchors.verticalCenter: parent.verticalCenter
                    sourceComponent: ToolButton {
                        objectName: "fullscreenButton"
                        width: 20
                        height: 20
                        flat: true
                        background: null
                        hoverEnabled: true
                        ToolTip.visible: hovered
                        ToolTip.text: "Open terminal in fullscreen"
                        contentItem: Label {
                            text: SymbolGlyphs.glyph("arrow.up.left.and.arrow.down.right")
                            font.pixelSize: 10
                            opacity: 0.6
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        onClicked: chrome.desktop.toggleTerminalFullscreen(chrome.appID)
                    }
                }
            }

            Rectangle {
                width: parent.width
                height: 1
                color: Qt.rgba(0, 0, 0, 0.12)
            }

            WindowAppContentRouter {
                id: router
                width: parent.width
                height: parent.height - chrome.titleBarHeight - 1
                appID: chrome.appID
                acceptsFileDrop: chrome.acceptsFileDrop
                filePath: chrome.filePath
                apps: chrome.apps
                onFilesDropped: (urls) => chrome.filesDropped(chrome.appID, urls)
            }
        }
    }

    // A press anywhere brings the window to the front; the press goes on
    // to whatever lies below.
    MouseArea {
        anchors.fill: parent
        z: 10
        propagateComposedEvents: true
        onPressed: (mouse) => {
            if (!chrome.isActive)
                chrome.desktop.focusWindow(chrome.windowID)
            mouse.accepted = false
        }
    }

    // Resize handle
    Item {
        objectName: "resizeHandle"
        visible: !chrome.isMaximized
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        width: 16
        height: 16
        z: 11
        Label {
            anchors.centerIn: parent
            text: SymbolGlyphs.glyph("arrow.up.left.and.arrow.down.right")
            font.pixelSize: 8
            opacity: 0.5
            rotation: 90
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.SizeFDiagCursor
            property point pressedAt
            property bool dragging: false
            onPressed: (mouse) => {
                pressedAt = mapToItem(chrome.parent, mouse.x, mouse.y)
                dragging = false
            }
            onPositionChanged: (mouse) => {
                const at = mapToItem(chrome.parent, mouse.x, mouse.y)
                const dx = at.x - pressedAt.x
                const dy = at.y - pressedAt.y
                if (!dragging && Math.hypot(dx, dy) < 10)
                    return
                dragging = true
                // Never below the smallest window, never past the desktop.
                const roomX = chrome.desktopSize.width > 0
                            ? chrome.desktopSize.width - chrome.frameX - chrome.frameWidth : Infinity
                const roomY = chrome.desktopSize.height > 0
                            ? chrome.desktopSize.height - chrome.frameY - chrome.frameHeight : Infinity
                chrome.resizeOffset = Qt.size(
                    Math.max(Math.min(dx, roomX), chrome.minimumWidth - chrome.frameWidth),
                    Math.max(Math.min(dy, roomY), chrome.minimumHeight - chrome.frameHeight))
            }
            onReleased: {
                if (dragging)
                    chrome.desktop.resizeWindow(chrome.windowID, chrome.resizeOffset.width, chrome.resizeOffset.height)
                dragging = false
                chrome.resizeOffset = Qt.size(0, 0)
            }
            onCanceled: {
                dragging = false
                chrome.resizeOffset = Qt.size(0, 0)
            }
        }
    }

    component WindowButton: Rectangle {
        id: button
        property color fill
        property string symbolName
        signal activated()
        width: 12
        height: 12
        radius: 6
        color: fill
        Label {
            anchors.centerIn: parent
            visible: buttonArea.containsMouse
            text: SymbolGlyphs.glyph(button.symbolName)
            font.pixelSize: 7
            font.bold: true
            color: Qt.rgba(0, 0, 0, 0.5)
        }
        MouseArea {
            id: buttonArea
            anchors.fill: parent
            anchors.margins: -3
            hoverEnabled: true
            onClicked: button.activated()
        }
    }
}
