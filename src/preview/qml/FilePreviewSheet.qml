import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// A file previewed in the window, over the chat: the preview with its
// header, and a bar to open the file with the desktop's own viewer or to
// close. A workspace file (vmPath) or a host file (hostPath).
Rectangle {
    id: sheet
    objectName: "filePreviewSheet"

    property VMState vmState: null
    property string vmPath: ""
    property string hostPath: ""
    readonly property alias preview: preview

    signal done()
    // The person asks for the desktop's viewer (a workspace file).
    signal openExternally(string vmPath)

    implicitWidth: 860
    implicitHeight: 620
    color: "#FBF9F5"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        FilePreviewView {
            id: preview
            Layout.fillWidth: true
            Layout.fillHeight: true
            vmState: sheet.vmState
            vmPath: sheet.vmPath
            hostPath: sheet.hostPath
            showsHeader: true
            maxDimension: 1600
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Qt.rgba(0, 0, 0, 0.1)
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 10
            spacing: 8
            Label {
                Layout.fillWidth: true
                text: sheet.vmPath !== "" ? sheet.vmPath : sheet.hostPath
                elide: Text.ElideMiddle
                font.pixelSize: 11
                color: "#6b6b6b"
            }
            Button {
                objectName: "previewOpenExternally"
                visible: sheet.vmPath !== ""
                text: "Open with Viewer"
                onClicked: sheet.openExternally(sheet.vmPath)
            }
            PrimaryButton {
                objectName: "previewDone"
                text: "Done"
                onClicked: sheet.done()
            }
        }
    }
    Keys.onEscapePressed: sheet.done()
}
