import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// An autonomous run that was interrupted, offered for resuming.
Rectangle {
    id: banner

    required property ChatViewModel chat

    visible: chat.hasPendingResume
    implicitHeight: row.implicitHeight + 20
    radius: 10
    color: palette.base
    border.width: 1
    border.color: Qt.rgba(0.78, 0.61, 0.24, 0.5)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8
        Label {
            text: SymbolGlyphs.glyph("arrow.clockwise")
            color: "#C89B3C"
        }
        Label {
            objectName: "resumeText"
            Layout.fillWidth: true
            text: "Interrupted autonomous run: " + banner.chat.pendingResumeTitle
            elide: Text.ElideRight
        }
        Button {
            objectName: "discardResumeButton"
            text: "Discard"
            flat: true
            onClicked: banner.chat.discardResumeSnapshot()
        }
        Button {
            objectName: "resumeRunButton"
            text: "Resume"
            highlighted: true
            onClicked: banner.chat.resumeAutonomousRun()
        }
    }
}
