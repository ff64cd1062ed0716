import QtQuick
import Tovimble

// The agent orb, `size` by `size`. Its figure follows the wall clock while
// it is visible and its window is active; otherwise it holds its last frame
// and draws nothing new, so a hidden or unfocused window stays idle.
GoldenCircleItem {
    id: orb

    property real size: 28
    readonly property bool animating: frames.running

    width: size
    height: size

    FrameAnimation {
        id: frames
        running: orb.visible && orb.Window.active
        onTriggered: orb.time = orb.now()
    }
}
