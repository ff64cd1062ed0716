import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The whole of a saved run, in a sheet: the original request, the overall
// goal, the person's redirections and every task with its status, errors
// and result; Discard, Close and Resume (Return). Shows the offer it is
// given (see AutonomousRunPresentation) and reports the choice.
Pane {
    id: planView

    property var offer: ({})
    readonly property color accent: "#C89B3C"
    readonly property color secondary: palette.placeholderText

    signal resumeRequested()
    signal discardRequested()
    signal closeRequested()

    function tintColor(tint) {
        return tint === "green" ? "#34C759" : tint === "red" ? "#FF3B30"
             : tint === "accent" ? accent : secondary
    }

    padding: 0
    implicitWidth: 520
    implicitHeight: 480

    // A section: its heading in capitals above its content.
    component Section: ColumnLayout {
        id: section
        property string title
        default property alias content: holder.data
        Layout.fillWidth: true
        spacing: 6
        Label {
            text: section.title.toUpperCase()
            font.pixelSize: 10
            font.weight: Font.DemiBold
            color: planView.secondary
        }
        ColumnLayout {
            id: holder
            Layout.fillWidth: true
            spacing: 0
        }
    }
    // A box: text on a faint rounded ground, shown whole.
    component Box: Label {
        Layout.fillWidth: true
        font.pixelSize: 13
        wrapMode: Text.Wrap
        padding: 10
        background: Rectangle {
            radius: 8
            color: Qt.rgba(planView.secondary.r, planView.secondary.g, planView.secondary.b, 0.08)
        }
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: planView.visible
        onActivated: planView.resumeRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 10
            Label {
                text: SymbolGlyphs.glyph("bolt.badge.clock.fill")
                color: planView.accent
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    text: "Interrupted autonomous run"
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "inspectorConversationTitle"
                    Layout.fillWidth: true
                    text: planView.offer.title !== undefined ? planView.offer.title : ""
                    font.pixelSize: 11
                    color: planView.secondary
                    elide: Text.ElideRight
                }
            }
            ToolButton {
                objectName: "inspectorCloseIcon"
                text: SymbolGlyphs.glyph("xmark.circle.fill")
                font.pixelSize: 18
                palette.buttonText: planView.secondary
                flat: true
                ToolTip.visible: hovered
                ToolTip.text: "Close"
                onClicked: planView.closeRequested()
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0, 0, 0, 0.1) }

        ScrollView {
            id: scroller
            objectName: "inspectorBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            clip: true

            ColumnLayout {
                width: scroller.availableWidth - 32
                x: 16
                y: 16
                spacing: 16

                Section {
                    title: "Original request"
                    Box {
                        objectName: "inspectorOriginalRequest"
                        text: planView.offer.originalRequest !== undefined ? planView.offer.originalRequest : ""
                    }
                }
                Section {
                    objectName: "inspectorGoalSection"
                    visible: planView.offer.showsOverallGoal === true
                    title: "Overall goal"
                    Box {
                        objectName: "inspectorOverallGoal"
                        text: planView.offer.overallGoal !== undefined ? planView.offer.overallGoal : ""
                    }
                }
                Section {
                    objectName: "inspectorRedirectionsSection"
                    visible: planView.offer.redirections !== undefined && planView.offer.redirections.length > 0
                    title: "Mid-run redirections"
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: redirectionColumn.implicitHeight + 20
                        radius: 8
                        color: Qt.rgba(planView.secondary.r, planView.secondary.g, planView.secondary.b, 0.08)
                        ColumnLayout {
                            id: redirectionColumn
                            anchors.fill: parent
                            anchors.margins: 10
                            spacing: 6
                            Repeater {
                                model: planView.offer.redirections !== undefined ? planView.offer.redirections : []
                                delegate: RowLayout {
                                    required property string modelData
                                    Layout.fillWidth: true
                                    spacing: 6
                                    Label {
                                        Layout.alignment: Qt.AlignTop
                                        text: SymbolGlyphs.glyph("arrow.turn.down.right")
                                        font.pixelSize: 10
                                        color: planView.secondary
                                    }
                                    Label {
                                        objectName: "inspectorRedirection"
                                        Layout.fillWidth: true
                                        text: modelData
                                        font.pixelSize: 12
                                        wrapMode: Text.Wrap
                                    }
                                }
                            }
                        }
                    }
                }
                Section {
                    objectName: "inspectorPlanSection"
                    title: planView.offer.planHeading !== undefined ? planView.offer.planHeading : ""
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Repeater {
                            objectName: "inspectorTasks"
                            model: planView.offer.tasks !== undefined ? planView.offer.tasks : []
                            delegate: Rectangle {
                                id: row
                                required property var modelData
                                required property int index
                                objectName: "inspectorTask" + index
                                Layout.fillWidth: true
                                implicitHeight: taskRow.implicitHeight + 12
                                radius: 6
                                color: modelData.isCurrent ? Qt.rgba(planView.accent.r, planView.accent.g, planView.accent.b, 0.12)
                                                           : "transparent"
                                RowLayout {
                                    id: taskRow
                                    anchors.fill: parent
                                    anchors.leftMargin: 10
                                    anchors.rightMargin: 10
                                    anchors.topMargin: 6
                                    anchors.bottomMargin: 6
                                    spacing: 10
                                    Label {
                                        objectName: "taskIcon"
                                        Layout.alignment: Qt.AlignTop
                                        Layout.preferredWidth: 14
                                        horizontalAlignment: Text.AlignHCenter
                                        text: SymbolGlyphs.glyph(row.modelData.icon)
                                        color: planView.tintColor(row.modelData.tint)
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        Label {
                                            objectName: "taskLine"
                                            Layout.fillWidth: true
                                            text: row.modelData.line
                                            font.pixelSize: 12
                                            font.weight: row.modelData.isCurrent ? Font.DemiBold : Font.Normal
                                            wrapMode: Text.Wrap
                                        }
                                        Label {
                                            objectName: "taskErrors"
                                            visible: row.modelData.errorLine !== ""
                                            text: row.modelData.errorLine
                                            font.pixelSize: 10
                                            color: planView.secondary
                                        }
                                        Label {
                                            objectName: "taskResult"
                                            Layout.fillWidth: true
                                            visible: row.modelData.result !== ""
                                            text: row.modelData.result
                                            font.pixelSize: 11
                                            color: planView.secondary
                                            wrapMode: Text.Wrap
                                            maximumLineCount: 2
                                            elide: Text.ElideRight
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
                Item { implicitHeight: 16 }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0, 0, 0, 0.1) }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 10
            Button {
                objectName: "inspectorDiscardButton"
                text: SymbolGlyphs.glyph("trash") + "  Discard"
                palette.buttonText: "#D70015"
                onClicked: planView.discardRequested()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "inspectorCloseButton"
                text: "Close"
                onClicked: planView.closeRequested()
            }
            PrimaryButton {
                objectName: "inspectorResumeButton"
                text: SymbolGlyphs.glyph("play.fill") + "  Resume"
                accent: planView.accent
                palette.highlight: planView.accent
                onClicked: planView.resumeRequested()
            }
        }
    }
}
