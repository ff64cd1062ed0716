import QtQuick
import QtQuick.Controls
import QtMultimedia
import Tovimble

// Play and pause, the position as a slider and the time, for one player.
// Nothing plays until the person asks.
Row {
    id: bar

    required property MediaPlayer player
    property color textColor: "#1d1d1f"

    readonly property bool playing: player.playbackState === MediaPlayer.PlayingState

    function timeText(ms) {
        const total = Math.max(0, Math.floor(ms / 1000))
        const minutes = Math.floor(total / 60)
        const seconds = total % 60
        return minutes + ":" + (seconds < 10 ? "0" : "") + seconds
    }

    spacing: 10
    ToolButton {
        objectName: "playPauseButton"
        anchors.verticalCenter: parent.verticalCenter
        text: SymbolGlyphs.glyph(bar.playing ? "pause.fill" : "play.fill")
        font.pixelSize: 14
        palette.buttonText: bar.textColor
        Accessible.name: bar.playing ? "Pause" : "Play"
        onClicked: bar.playing ? bar.player.pause() : bar.player.play()
    }
    Slider {
        id: position
        objectName: "positionSlider"
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(60, bar.width - 150)
        from: 0
        to: Math.max(1, bar.player.duration)
        value: bar.player.position
        enabled: bar.player.seekable
        onMoved: bar.player.position = value
    }
    Label {
        objectName: "timeLabel"
        anchors.verticalCenter: parent.verticalCenter
        text: bar.timeText(bar.player.position) + " / " + bar.timeText(bar.player.duration)
        font.pixelSize: 11
        color: bar.textColor
    }
}
