import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Root view of the main window. Until the chat shell lands it offers the
// workspace's readiness panel, so the real state of the VM can be seen.
Item {
    id: root

    required property AppCoordinator coordinator

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Tovimble"
            font.pixelSize: 28
            font.bold: true
        }
        Button {
            objectName: "vmReadinessButton"
            Layout.alignment: Qt.AlignHCenter
            text: "VM Readiness…"
            onClicked: readinessSheet.open()
        }
    }

    Popup {
        id: readinessSheet
        objectName: "vmReadinessSheet"
        anchors.centerIn: parent
        modal: true
        padding: 0
        // Built on opening, so the panel measures the boot images afresh.
        contentItem: Loader {
            active: readinessSheet.visible
            sourceComponent: VMReadinessView {
                viewModel: root.coordinator.vmReadiness
                onDone: readinessSheet.close()
            }
        }
    }
}
