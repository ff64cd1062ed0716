import QtQuick
import QtQuick.Controls
import Tovimble

// The settings window as a sheet over the main window. Each opening builds
// the window afresh; it closes through "Done" once the settings are saved
// (Escape closes it too, leaving the edits in effect unsaved).
Popup {
    id: sheet

    required property AppCoordinator coordinator

    objectName: "settingsSheet"
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 60 : 760, 780)
    height: parent ? parent.height - 40 : 760
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape

    contentItem: Loader {
        active: sheet.visible
        sourceComponent: SettingsView {
            id: settingsView
            objectName: "settingsView"
            viewModel: sheet.coordinator.newSettingsWindow(settingsView)
            coordinator: sheet.coordinator
            onDone: sheet.close()
        }
    }
}
