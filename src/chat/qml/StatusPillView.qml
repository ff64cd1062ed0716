import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// What the agent is doing while a turn runs: an orb, the status or task,
// the chat's activity under it, and the session's tokens.
Pane {
    id: pill

    property string status: "idle"
    property string task: ""
    property string activity: ""
    property real sessionTokens: 0
    readonly property string primaryLine: StatusPills.statusLabel(status, task)
    readonly property string secondLine: StatusPills.secondaryLine(status, task, activity)
    readonly property string tokens: StatusPills.tokenText(sessionTokens)
    readonly property bool busy: status !== "idle" && status !== "done" && status !== "error"

    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    background: Rectangle {
        radius: 20
        color: Qt.rgba(pill.palette.window.r, pill.palette.window.g, pill.palette.window.b, 0.85)
        border.color: Qt.rgba(0.5, 0.5, 0.5, 0.15)
    }

    contentItem: RowLayout {
        spacing: 8
        Item {
            implicitWidth: 16
            implicitHeight: 16
            Rectangle {
                id: orb
                anchors.centerIn: parent
                width: 14
                height: 14
                radius: 7
                color: pill.status === "error" ? "#FF3B30" : pill.status === "waitingApproval" ? "#FF9500" : "#C89B3C"
                SequentialAnimation on opacity {
                    running: pill.busy && pill.visible
                    loops: Animation.Infinite
                    alwaysRunToEnd: true
                    NumberAnimation { to: 0.35; duration: 700; easing.type: Easing.InOutQuad }
                    NumberAnimation { to: 1.0; duration: 700; easing.type: Easing.InOutQuad }
                }
            }
        }
        ColumnLayout {
            spacing: 1
            Label {
                objectName: "statusPrimary"
                text: pill.primaryLine
                font.pixelSize: 11
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                // A task may be a whole command: unbounded, the pill would
                // widen the chat's column past the window.
                Layout.maximumWidth: 360
            }
            Label {
                objectName: "statusSecondary"
                visible: pill.secondLine !== ""
                text: pill.secondLine
                font.pixelSize: 10
                opacity: 0.65
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.maximumWidth: 360
            }
        }
        Rectangle {
            visible: pill.tokens !== ""
            implicitWidth: 1
            implicitHeight: 12
            color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
        }
        Label {
            objectName: "statusTokens"
            visible: pill.tokens !== ""
            text: SymbolGlyphs.glyph("bolt.fill") + " " + pill.tokens
            font.pixelSize: 10
            opacity: 0.65
        }
    }
}
