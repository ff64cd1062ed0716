import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Closing a fork: merge its tail into the parent or discard it, each after
// a confirmation.
Pane {
    id: view

    required property string forkTitle
    property bool canMerge: true
    // Why the last merge could not be done, if it could not.
    property string problem: ""
    property color accent: "#C89B3C"
    property bool isConfirmingDiscard: false
    property bool isConfirmingMerge: false
    readonly property bool isConfirming: isConfirmingDiscard || isConfirmingMerge

    signal merge()
    signal discard()
    signal cancel()

    implicitWidth: 440
    padding: 20

    component Choice: RowLayout {
        property string symbol
        property string heading
        property string body
        Layout.fillWidth: true
        spacing: 8
        Label {
            Layout.preferredWidth: 18
            Layout.alignment: Qt.AlignTop
            text: SymbolGlyphs.glyph(parent.symbol)
            opacity: 0.65
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { text: parent.parent.heading; font.pixelSize: 12; font.weight: Font.DemiBold }
            Label {
                Layout.fillWidth: true
                text: parent.parent.body
                font.pixelSize: 11
                opacity: 0.65
                wrapMode: Text.Wrap
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 14

        RowLayout {
            spacing: 10
            Label { text: SymbolGlyphs.glyph("arrow.triangle.branch"); color: view.accent; font.pixelSize: 20 }
            ColumnLayout {
                spacing: 2
                Label { text: "Close fork"; font.pixelSize: 14; font.weight: Font.DemiBold }
                Label {
                    objectName: "forkTitle"
                    Layout.maximumWidth: 340
                    text: view.forkTitle
                    font.pixelSize: 12
                    opacity: 0.65
                    elide: Text.ElideRight
                }
            }
        }

        Label {
            objectName: "forkProblem"
            visible: view.problem !== ""
            Layout.fillWidth: true
            text: view.problem
            color: "#FF3B30"
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }

        ColumnLayout {
            visible: !view.isConfirming
            Layout.fillWidth: true
            spacing: 10
            Choice {
                symbol: "arrow.triangle.merge"
                heading: "Merge into parent"
                body: "Replace the parent's messages from the branch anchor onwards with this fork's tail. The parent's file edits are kept."
            }
            PrimaryButton {
                objectName: "mergeForkButton"
                Layout.fillWidth: true
                text: SymbolGlyphs.glyph("arrow.triangle.merge") + "  Merge fork into parent"
                accent: view.accent
                enabled: view.canMerge
                onClicked: view.isConfirmingMerge = true
            }
            Choice {
                symbol: "trash"
                heading: "Discard fork"
                body: "Delete this fork conversation and roll back every file edit it made — restoring each affected file to the state it was in before the fork."
            }
            Button {
                objectName: "discardForkButton"
                Layout.fillWidth: true
                text: SymbolGlyphs.glyph("trash") + "  Discard fork && roll back edits"  // "&&": a single "&" marks a shortcut letter
                palette.buttonText: "#FF3B30"
                onClicked: view.isConfirmingDiscard = true
            }
        }

        // The chosen step's confirmation, in place of the choices.
        ColumnLayout {
            visible: view.isConfirming
            Layout.fillWidth: true
            spacing: 8
            Label {
                text: view.isConfirmingDiscard ? "Discard this fork?" : "Merge this fork?"
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            Label {
                Layout.fillWidth: true
                text: view.isConfirmingDiscard
                      ? "Every file the fork edited will be rolled back to its pre-branch state. This cannot be undone."
                      : "The parent's messages after the branch anchor will be replaced by this fork's. The fork itself stays."
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }
            RowLayout {
                Item { Layout.fillWidth: true }
                Button {
                    objectName: view.isConfirmingDiscard ? "cancelDiscardButton" : "cancelMergeButton"
                    text: "Cancel"
                    onClicked: {
                        view.isConfirmingDiscard = false
                        view.isConfirmingMerge = false
                    }
                }
                Button {
                    objectName: view.isConfirmingDiscard ? "confirmDiscardButton" : "confirmMergeButton"
                    text: view.isConfirmingDiscard ? "Discard" : "Merge"
                    palette.buttonText: view.isConfirmingDiscard ? "#FF3B30" : view.accent
                    onClicked: {
                        const discarding = view.isConfirmingDiscard
                        view.isConfirmingDiscard = false
                        view.isConfirmingMerge = false
                        if (discarding)
                            view.discard()
                        else
                            view.merge()
                    }
                }
            }
        }

        RowLayout {
            visible: !view.isConfirming
            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancelForkButton"
                text: "Cancel"
                onClicked: view.cancel()
            }
        }
    }
}
