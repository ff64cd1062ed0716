import QtQuick
import QtQuick.Controls
import QtMultimedia
import Tovimble

// A video file on black, with transport controls below the picture. It
// starts paused on its first frame: previewing never plays sound until the
// person presses play. Leaving the pane stops it.
Rectangle {
    id: pane
    objectName: "videoPreviewPane"
    color: "black"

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
        videoOutput: output
        audioOutput: AudioOutput {}
    }
    Component.onDestruction: player.stop()
    onVisibleChanged: if (!visible) player.pause()

    VideoOutput {
        id: output
        objectName: "videoOutput"
        visible: pane.ready
        anchors { left: parent.left; right: parent.right; top: parent.top; bottom: controls.top }
        fillMode: VideoOutput.PreserveAspectFit
    }
    Rectangle {
        id: controls
        visible: pane.ready
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: visible ? 44 : 0
        color: Qt.rgba(0.1, 0.1, 0.1, 0.9)
        MediaTransportBar {
            objectName: "videoControls"
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 10; rightMargin: 10 }
            player: player
            textColor: "white"
        }
    }

    PreviewFailureNotice {
        anchors.fill: parent
        visible: pane.loadFailed
        systemImage: "play.slash"
        message: "Could not play video"
        fileName: pane.fileName
        textColor: "white"
        detailColor: Qt.rgba(1, 1, 1, 0.7)
    }
    BusyIndicator {
        objectName: "videoProgress"
        anchors.centerIn: parent
        visible: !pane.loadFailed && !pane.ready
        running: visible
    }
}
