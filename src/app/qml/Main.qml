import QtQuick
import QtQuick.Controls
import Tovimble

// The app's one window; its content is the root view.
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
