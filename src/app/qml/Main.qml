import QtQuick
import QtQuick.Controls
import Tovimble

// The app's one window; its content is the root view. The content draws
// from the top edge of the window's area; the title bar stays the window
// manager's, since a frameless window would lose moving, resizing, snapping
// and closing under most window managers. Its place and size come back at
// the next start (TovimbleApp).
ApplicationWindow {
    id: window

    required property AppCoordinator coordinator

    title: "Tovimble"
    minimumWidth: 1100
    minimumHeight: 700
    width: 1280
    height: 800
    visible: true
    // The composer takes the keyboard focus at once.
    Component.onCompleted: requestActivate()

    ContentView {
        objectName: "rootView"
        anchors.fill: parent
        coordinator: window.coordinator
    }
}
