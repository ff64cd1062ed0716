import QtQuick
import Tovimble

// The moving background of the workspace desktop: `orbCount` agent orbs of
// random size and faintness drifting on slow independent paths, all showing
// what the agent does now (or the voice input while it records or
// transcribes). New orbs on appearance and on every change of size; a zero
// size keeps the orbs there are. It takes no input.
Item {
    id: wallpaper

    // The desktop's state (its agentStatus) and the chat (its speechState).
    property var vmState: null
    property var chatVM: null
    property int orbCount: 6
    property var orbs: []
    // Seconds since the orbs were made, moved on only while shown in the
    // active window.
    property real elapsed: 0
    property real startTime: 0
    readonly property bool animating: drift.running

    readonly property string orbState: {
        const speech = chatVM ? chatVM.speechState : ""
        if (speech === "recording" || speech === "transcribing")
            return speech
        const status = vmState ? vmState.agentStatus : "idle"
        switch (status) {
        case "thinking": case "writing": case "searching": case "reading":
        case "working": case "done": case "error": case "waitingApproval":
            return status
        default:
            return "idle"
        }
    }

    function generate() {
        if (width <= 0 || height <= 0)
            return
        const made = []
        for (let i = 0; i < orbCount; ++i) {
            made.push({
                size: 28 + Math.random() * 28,
                opacity: 0.15 + Math.random() * 0.25,
                phase: Math.random() * 2 * Math.PI,
                phaseY: Math.random() * 2 * Math.PI,
                driftSpeedX: 0.06 + Math.random() * 0.12,
                driftSpeedY: 0.05 + Math.random() * 0.10
            })
        }
        startTime = Date.now() / 1000
        elapsed = 0
        orbs = made
    }

    enabled: false
    onWidthChanged: generate()
    onHeightChanged: generate()
    Component.onCompleted: generate()

    // The orbs' figures, in their own time, moved on with the drift.
    property real figureTime: figureClock.now()

    // The drift and the orbs' figures move on together, at most 30 times a
    // second: one frame of the desktop each, not one at every frame.
    Timer {
        id: drift
        interval: 33
        repeat: true
        triggeredOnStart: true
        running: wallpaper.visible && wallpaper.Window.active && wallpaper.Window.visibility !== Window.Minimized
                 && wallpaper.orbs.length > 0
        onTriggered: {
            wallpaper.elapsed = Date.now() / 1000 - wallpaper.startTime
            wallpaper.figureTime = figureClock.now()
        }
    }
    GoldenCircleItem {
        id: figureClock
        visible: false
    }

    Repeater {
        model: wallpaper.orbs
        delegate: GoldenCircleView {
            objectName: "wallpaperOrb"
            required property var modelData
            size: modelData.size
            opacity: modelData.opacity
            animationState: wallpaper.orbState
            timedFromOutside: true
            time: wallpaper.figureTime
            x: modelData.size + Math.max(wallpaper.width - 2 * modelData.size, 1)
               * (Math.sin(modelData.driftSpeedX * wallpaper.elapsed + modelData.phase) + 1) / 2 - modelData.size / 2
            y: modelData.size + Math.max(wallpaper.height - 2 * modelData.size, 1)
               * (Math.cos(modelData.driftSpeedY * wallpaper.elapsed + modelData.phaseY) + 1) / 2 - modelData.size / 2
        }
    }
}
