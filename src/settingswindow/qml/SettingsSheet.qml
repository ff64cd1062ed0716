import QtQuick
import QtQuick.Controls
import Tovimble

// The settings window as a sheet over the main window. Each opening builds
// the window afresh; it closes through "Done" or Escape alike, once the
// settings are saved (the edits are in effect as they are made, so a close
// that did not save them would lose them at the next launch).
Popup {
    id: sheet

    required property AppCoordinator coordinator
    // The tab this opening starts on; empty for the window's first tab.
    property string initialTab: ""

    objectName: "settingsSheet"
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 60 : 760, 780)
    height: parent ? parent.height - 40 : 760
    // Not modal while a sheet is open over it (see SheetStack): that sheet
    // blocks the window, and the wheel reaches it.
    modal: SheetStack.openCount === 0
    dim: true
    focus: true
    padding: 0
    closePolicy: Popup.NoAutoClose

    contentItem: Loader {
        active: sheet.visible
        focus: true
        // Reaches here from any field of the window; the sheets it opens
        // over itself take their own Escape first.
        Keys.onEscapePressed: if (item) item.viewModel.saveAndClose()
        sourceComponent: SettingsView {
            id: settingsView
            objectName: "settingsView"
            viewModel: sheet.coordinator.newSettingsWindow(settingsView)
            coordinator: sheet.coordinator
            Component.onCompleted: if (sheet.initialTab !== "" && viewModel) viewModel.selectedTab = sheet.initialTab
            onDone: sheet.close()
        }
    }
}
