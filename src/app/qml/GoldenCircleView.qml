import QtQuick
import Tovimble

// The agent orb, `size` by `size`. Its figure follows the wall clock while
// it is visible and its window is active and not minimised; otherwise it
// holds its last frame and draws nothing new, so a hidden or unfocused
// window stays idle. A small orb may ask for fewer frames a second
// (`framesPerSecond`, at most 60): each one redraws the window.
GoldenCircleItem {
    id: orb

    property real size: 28
    readonly property bool shown: orb.visible && orb.Window.active && orb.Window.visibility !== Window.Minimized
    readonly property bool animating: everyFrame.running || orb.paced

    width: size
    height: size
    paced: orb.shown && orb.framesPerSecond < 60

    FrameAnimation {
        id: everyFrame
        running: orb.shown && orb.framesPerSecond >= 60
        onTriggered: orb.time = orb.now()
    }
}
