import QtQuick
import QtQuick.Controls
import Tovimble

// The workspace desktop: the wallpaper, the icons of the home folder, the
// open windows in their stacking order, a hint while no window is open and
// the dock on the bottom edge. All it shows comes from VMState through its
// model; every action goes back there.
Rectangle {
    id: root

    required property VMState vmState
    // The app objects the windows show (the coordinator): terminalApp,
    // linuxApp, historyApp, packageManagerApp, notesApp, codeEditor, …
    property var apps: null
    readonly property alias desktop: desktopModel
    // Host files dropped on a window of the files, notes or code app.
    signal filesDroppedOnWindow(string appID, var urls)

    color: desktopModel.wallpaperColorHex
    clip: true

    DesktopViewModel {
        id: desktopModel
        vmState: root.vmState
        notesApp: root.apps ? root.apps.notesApp : null
        codeEditor: root.apps ? root.apps.codeEditor : null
    }
    onWidthChanged: desktopModel.setDesktopSize(width, height)
    onHeightChanged: desktopModel.setDesktopSize(width, height)
    Component.onCompleted: desktopModel.setDesktopSize(width, height)

    // The ambient wallpaper: a warm golden wash over the plain colour.
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.rgba(0.78, 0.61, 0.24, 0.55) }
            GradientStop { position: 0.6; color: Qt.rgba(0.55, 0.40, 0.16, 0.62) }
            GradientStop { position: 1; color: Qt.rgba(0.30, 0.22, 0.10, 0.72) }
        }
    }

    // The ambient wallpaper's drifting orbs, under the icons and windows.
    AmbientGoldenWallpaperView {
        objectName: "ambientWallpaper"
        anchors.fill: parent
        vmState: root.vmState
        chatVM: root.apps ? root.apps.chatViewModel : null
        orbCount: 6
    }

    DesktopIconsView {
        anchors.fill: parent
        desktop: desktopModel
    }

    Item {
        id: windowLayer
        objectName: "windowLayer"
        anchors.fill: parent
        Repeater {
            model: desktopModel.windows
            delegate: WindowChromeView {
                desktop: desktopModel
                apps: root.apps
                desktopSize: Qt.size(windowLayer.width, windowLayer.height)
                onFilesDropped: (appID, urls) => root.filesDroppedOnWindow(appID, urls)
            }
        }
    }

    Column {
        objectName: "emptyDesktopHint"
        anchors.centerIn: parent
        visible: !desktopModel.hasOpenWindows
        spacing: 12
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: SymbolGlyphs.glyph("desktopcomputer")
            font.pixelSize: 40
            color: Qt.rgba(1, 1, 1, 0.55)
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Your virtual desktop"
            font.pixelSize: 17
            color: Qt.rgba(1, 1, 1, 0.75)
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Click an app in the dock to get started, or drop files here"
            font.pixelSize: 11
            color: Qt.rgba(1, 1, 1, 0.6)
        }
    }

    // Voice input while it is busy, above the dock in the bottom-right corner.
    Loader {
        objectName: "voiceHudLoader"
        z: 1000001
        active: root.apps !== null && root.apps.chatViewModel !== null
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 16
        anchors.bottomMargin: 68
        sourceComponent: VoiceControlHUDView {
            chat: root.apps.chatViewModel
        }
    }

    DockView {
        objectName: "dock"
        z: 1000000
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 8
        desktop: desktopModel
    }
}
