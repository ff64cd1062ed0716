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
    // Set when the view around it moves `time` on (the wallpaper, all its
    // orbs at once, in step with their drift): the orb keeps no clock.
    property bool timedFromOutside: false
    readonly property bool shown: orb.visible && orb.Window.active && orb.Window.visibility !== Window.Minimized
    readonly property bool animating: everyFrame.running || orb.paced

    width: size
    height: size
    paced: orb.shown && !orb.timedFromOutside && orb.framesPerSecond < 60

    FrameAnimation {
        id: everyFrame
        running: orb.shown && !orb.timedFromOutside && orb.framesPerSecond >= 60
        onTriggered: orb.time = orb.now()
    }
}
