import QtQuick
import Tovimble

// The agent orb, `size` by `size`. Its figure follows the wall clock while
// it is visible and its window is active; otherwise it holds its last frame
// and draws nothing new, so a hidden or unfocused window stays idle. A small
// orb may ask for fewer frames a second: each one redraws the window.
GoldenCircleItem {
    id: orb

    property real size: 28
    // At most 60; below that a timer paces the frames.
    property int framesPerSecond: 60
    readonly property bool shown: orb.visible && orb.Window.active
    readonly property bool animating: everyFrame.running || paced.running

    width: size
    height: size

    FrameAnimation {
        id: everyFrame
        running: orb.shown && orb.framesPerSecond >= 60
        onTriggered: orb.time = orb.now()
    }
    Timer {
        id: paced
        running: orb.shown && orb.framesPerSecond < 60
        repeat: true
        interval: 1000 / Math.max(1, orb.framesPerSecond)
        onTriggered: orb.time = orb.now()
    }
}
