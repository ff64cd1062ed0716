import QtQuick
import QtQuick.Controls
import QtMultimedia
import Tovimble

// An audio file: a large symbol, the file's name and, once the file has
// loaded as playable media, the transport controls. It starts paused:
// previewing a file never makes a sound until the person presses play.
// Leaving the pane stops it.
Item {
    id: pane
    objectName: "audioPreviewPane"

    property url url
    readonly property bool loadFailed: player.error !== MediaPlayer.NoError
                                       || player.mediaStatus === MediaPlayer.InvalidMedia
    readonly property bool ready: !loadFailed && (player.mediaStatus === MediaPlayer.LoadedMedia
                                                  || player.mediaStatus === MediaPlayer.BufferedMedia
                                                  || player.mediaStatus === MediaPlayer.BufferingMedia
                                                  || player.mediaStatus === MediaPlayer.EndOfMedia)
    readonly property alias player: player
    readonly property string fileName: {
        const path = decodeURIComponent(pane.url.toString())
        return path.substring(path.lastIndexOf("/") + 1)
    }

    MediaPlayer {
        id: player
        source: pane.url
        audioOutput: AudioOutput {}
    }
    Component.onDestruction: player.stop()
    onVisibleChanged: if (!visible) player.pause()

    Column {
        anchors { top: parent.top; topMargin: 32; left: parent.left; right: parent.right }
        spacing: 16
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 100
            height: 100
            radius: 50
            gradient: Gradient {
                GradientStop { position: 0; color: pane.loadFailed ? Qt.rgba(1, 0.58, 0, 0.8) : "#C89B3C" }
                GradientStop { position: 1; color: pane.loadFailed ? Qt.rgba(1, 0.23, 0.19, 0.6) : "#8B6914" }
            }
            Label {
                objectName: "audioSymbol"
                anchors.centerIn: parent
                text: SymbolGlyphs.glyph(pane.loadFailed ? "exclamationmark.triangle.fill" : "waveform")
                font.pixelSize: 48
                color: "white"
            }
        }
        Label {
            objectName: "audioFileName"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width - 48)
            text: pane.fileName
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: "#1d1d1f"
        }
        Label {
            objectName: "audioFailure"
            visible: pane.loadFailed
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Could not open audio file"
            font.pixelSize: 11
            color: "#6b6b6b"
        }
        MediaTransportBar {
            objectName: "audioControls"
            visible: pane.ready
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width - 48, 480)
            height: 60
            player: player
        }
        BusyIndicator {
            objectName: "audioProgress"
            visible: !pane.loadFailed && !pane.ready
            running: visible
            anchors.horizontalCenter: parent.horizontalCenter
        }
    }
}
