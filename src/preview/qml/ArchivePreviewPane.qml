import QtQuick
import QtQuick.Controls
import Tovimble

// An archive by its name and size alone: archives are never opened here.
Item {
    id: pane
    objectName: "archivePreviewPane"

    property string name
    property double size: 0
    // The size as a byte count ("1.5 MB"), made by the view model.
    property string sizeText

    Column {
        anchors.centerIn: parent
        width: parent.width
        spacing: 18
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 96
            height: 96
            radius: 20
            gradient: Gradient {
                orientation: Gradient.Vertical
                GradientStop { position: 0; color: "#C89B3C" }
                GradientStop { position: 1; color: "#8B6914" }
            }
            Label {
                anchors.centerIn: parent
                text: SymbolGlyphs.glyph("archivebox.fill")
                font.pixelSize: 52
                color: "white"
            }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            spacing: 4
            Label {
                objectName: "archiveName"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, parent.width - 48)
                text: pane.name
                elide: Text.ElideMiddle
                maximumLineCount: 1
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: "#1d1d1f"
            }
            Label {
                objectName: "archiveSize"
                anchors.horizontalCenter: parent.horizontalCenter
                text: pane.sizeText
                font.pixelSize: 12
                color: "#6b6b6b"
            }
        }
        Label {
            objectName: "archiveNote"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width - 64)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Archives are previewed as metadata only.\nAsk the agent to extract this file if you need its contents."
            font.pixelSize: 11
            color: "#6b6b6b"
        }
    }
}
