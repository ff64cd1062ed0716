import QtQuick
import QtQuick.Controls
import Tovimble

// One line on what the agent does in the workspace: a coloured dot that
// pulses while it thinks, a label, the task in hand and, while a measured
// step runs, its progress.
Row {
    id: pill
    objectName: "agentStatusView"
    // VMAgentStatus by its case name.
    property string status: "idle"
    property string currentTask: ""
    property real progress: 0
    readonly property bool thinking: status === "thinking"
    readonly property var look: ({
        idle: ["#8E8E93", "Ready"],
        thinking: ["#007AFF", "Thinking..."],
        writing: ["#AF52DE", "Writing..."],
        searching: ["#34C759", "Searching..."],
        reading: ["#30B0C7", "Reading..."],
        working: ["#FF9500", "Working..."],
        done: ["#34C759", "Done"],
        error: ["#FF3B30", "Error"],
        waitingApproval: ["#FFCC00", "Waiting for approval"]
    })[status] || ["#8E8E93", "Ready"]

    spacing: 6
    leftPadding: 8
    rightPadding: 8
    topPadding: 4
    bottomPadding: 4

    Rectangle {
        id: dot
        objectName: "agentStatusDot"
        width: 8
        height: 8
        radius: 4
        color: pill.look[0]
        anchors.verticalCenter: parent.verticalCenter
        opacity: pill.thinking ? 0.6 : 1
        SequentialAnimation on opacity {
            running: pill.thinking
            loops: Animation.Infinite
            NumberAnimation { from: 0.6; to: 1; duration: 800; easing.type: Easing.InOutQuad }
            NumberAnimation { from: 1; to: 0.6; duration: 800; easing.type: Easing.InOutQuad }
        }
    }
    Label {
        objectName: "agentStatusLabel"
        text: pill.look[1]
        font.pixelSize: 12
        color: "#6b6b6b"
        anchors.verticalCenter: parent.verticalCenter
    }
    Label {
        objectName: "agentStatusTask"
        visible: pill.currentTask !== ""
        text: pill.currentTask
        font.pixelSize: 11
        color: "#6b6b6b"
        elide: Text.ElideRight
        width: Math.min(implicitWidth, 220)
        anchors.verticalCenter: parent.verticalCenter
    }
    ProgressBar {
        objectName: "agentStatusProgress"
        visible: pill.progress > 0 && pill.progress < 1
        value: visible ? pill.progress : 0
        from: 0
        to: 1
        width: 60
        anchors.verticalCenter: parent.verticalCenter
    }
}
