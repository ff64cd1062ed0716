import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The floating capsule that follows voice input while it is busy (the
// model loading, a recording, its transcription, an error): what dictation
// does, a button that stops the recording or retries after an error, the
// recording clock and the speech language. Hidden while voice input is
// idle or ready; starting a dictation is the composer's microphone.
Item {
    id: hud

    required property ChatViewModel chat
    readonly property color gold: "#C89B3C"
    readonly property string speech: chat.speechState
    readonly property SpeechToTextService service: chat.speechService
    readonly property bool isActive: speech !== "idle" && speech !== "ready"
    readonly property bool recording: speech === "recording"

    // The recording clock: milliseconds since the epoch. Both are set when
    // a recording begins; each tick moves `now` while it records.
    property double recordingStart: Date.now()
    property double now: recordingStart
    property real pulse: 1.0

    function timerTick(time) {
        if (hud.recording)
            hud.now = time
    }
    function clockText(start, end) {
        const seconds = Math.max(0, Math.floor((end - start) / 1000))
        const rest = seconds % 60
        return "Recording  " + Math.floor(seconds / 60) + ":" + (rest < 10 ? "0" : "") + rest
    }

    readonly property string statusTitle: {
        switch (speech) {
        case "loading":
            return service.loadProgress < 0 ? "Preparing model..."
                                             : "Loading model " + Math.floor(service.loadProgress * 100) + "%"
        case "recording": return clockText(recordingStart, now)
        case "transcribing": return "Transcribing..."
        case "error": return "Speech error"
        }
        return ""
    }
    readonly property string statusSubtitle: {
        switch (speech) {
        case "loading": return "First run only"
        case "recording": return "Tap mic to stop & transcribe"
        case "transcribing": return "Recognising your speech on this computer"
        case "error": return service.errorText
        }
        return ""
    }
    readonly property string micSymbol: {
        switch (speech) {
        case "loading": return "arrow.down.circle"
        case "recording": return "stop.fill"
        case "transcribing": return "waveform"
        case "error": return "exclamationmark.triangle.fill"
        }
        return "mic"
    }
    readonly property color micFillColor: {
        switch (speech) {
        case "recording": return "red"
        case "transcribing": return gold
        case "error": return Qt.rgba(1, 0, 0, 0.7)
        }
        return Qt.rgba(0.56, 0.56, 0.58, 0.6)
    }
    readonly property color strokeColor: recording ? Qt.rgba(1, 0, 0, 0.5)
                                                   : Qt.rgba(gold.r, gold.g, gold.b, speech === "transcribing" ? 0.5 : 0.2)
    readonly property string micHelpText: {
        switch (speech) {
        case "loading": return "Loading speech model..."
        case "recording": return "Stop recording & transcribe"
        case "transcribing": return "Transcribing your speech..."
        case "error": return "Speech error — tap to retry"
        }
        return ""
    }
    // Read when the capsule redraws; "EN" in capitals is not "en".
    readonly property string languageBadge: service.language === "zh" ? "中文" : service.language === "en" ? "EN" : "AUTO"

    onRecordingChanged: {
        if (recording) {
            recordingStart = Date.now()
            now = recordingStart
        }
    }

    implicitWidth: capsule.implicitWidth
    implicitHeight: capsule.implicitHeight
    visible: isActive || opacity > 0
    opacity: isActive ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 200 } }
    transform: Translate {
        y: hud.isActive ? 0 : 24
        Behavior on y { NumberAnimation { duration: 200 } }
    }

    Timer {
        interval: 1000
        repeat: true
        running: hud.visible
        onTriggered: hud.timerTick(Date.now())
    }

    // While recording the capsule and the ring breathe: 102% and back.
    SequentialAnimation on pulse {
        running: hud.recording && hud.visible
        loops: Animation.Infinite
        NumberAnimation { to: 1.02; duration: 1200; easing.type: Easing.InOutQuad }
        NumberAnimation { to: 1.0; duration: 1200; easing.type: Easing.InOutQuad }
        onRunningChanged: if (!running) hud.pulse = 1.0
    }

    // The shadow: black at a quarter, 6 points down, softened by layers.
    Repeater {
        model: 8
        Rectangle {
            required property int index
            x: capsule.x - index * 2 + 2
            y: capsule.y + 6 - index * 2 + 2
            width: capsule.width + index * 4 - 4
            height: capsule.height + index * 4 - 4
            radius: height / 2
            color: Qt.rgba(0, 0, 0, 0.25 / 8)
            scale: hud.pulse
        }
    }

    Rectangle {
        id: capsule
        objectName: "voiceHudCapsule"
        implicitWidth: content.implicitWidth + 32
        implicitHeight: content.implicitHeight + 20
        width: implicitWidth
        height: implicitHeight
        radius: height / 2
        color: Qt.rgba(0.98, 0.97, 0.95, 0.92)
        border.color: hud.strokeColor
        border.width: 1.5
        scale: hud.pulse

        RowLayout {
            id: content
            anchors.centerIn: parent
            spacing: 0

            AbstractButton {
                id: micButton
                objectName: "voiceHudMicButton"
                Layout.preferredWidth: 52
                Layout.preferredHeight: 52
                enabled: hud.speech !== "transcribing"
                focusPolicy: Qt.TabFocus
                ToolTip.visible: hovered
                ToolTip.text: hud.micHelpText
                onClicked: hud.chat.toggleVoiceInputNow()
                contentItem: Item {
                    Rectangle {
                        anchors.centerIn: parent
                        width: 44
                        height: 44
                        radius: 22
                        color: hud.micFillColor
                    }
                    Rectangle {
                        objectName: "voiceHudRing"
                        anchors.centerIn: parent
                        visible: hud.recording
                        width: 52
                        height: 52
                        radius: 26
                        color: "transparent"
                        border.color: Qt.rgba(1, 0, 0, 0.5)
                        border.width: 2.5
                        scale: hud.pulse
                    }
                    Label {
                        anchors.centerIn: parent
                        text: SymbolGlyphs.glyph(hud.micSymbol)
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                        color: "white"
                    }
                }
                background: null
                FocusRing { control: parent }
            }

            Rectangle {
                Layout.preferredWidth: 1
                Layout.preferredHeight: 28
                Layout.leftMargin: 4
                Layout.rightMargin: 4
                color: Qt.rgba(0, 0, 0, 0.3)
            }

            ColumnLayout {
                spacing: 2
                Layout.minimumWidth: 100
                Layout.maximumWidth: 260
                Label {
                    objectName: "voiceHudTitle"
                    Layout.fillWidth: true
                    text: hud.statusTitle
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: "#1d1d1f"
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Label {
                    objectName: "voiceHudSubtitle"
                    Layout.fillWidth: true
                    text: hud.statusSubtitle
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    color: "#6b6b6b"
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }

            Label {
                objectName: "voiceHudLanguage"
                Layout.leftMargin: 6
                text: hud.languageBadge
                font.pixelSize: 10
                font.bold: true
                color: hud.gold
                leftPadding: 8
                rightPadding: 8
                topPadding: 4
                bottomPadding: 4
                background: Rectangle {
                    radius: height / 2
                    color: Qt.rgba(hud.gold.r, hud.gold.g, hud.gold.b, 0.15)
                    border.color: Qt.rgba(hud.gold.r, hud.gold.g, hud.gold.b, 0.3)
                    border.width: 1
                }
            }
        }
    }
}
