import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// Closing a fork: merge its tail into the parent, or discard it after a
// confirmation.
Pane {
    id: view

    required property string forkTitle
    property bool canMerge: true
    // Why the last merge could not be done, if it could not.
    property string problem: ""
    property color accent: "#C89B3C"
    property bool isConfirmingDiscard: false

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
            visible: !view.isConfirmingDiscard
            Layout.fillWidth: true
            spacing: 10
            Choice {
                symbol: "arrow.triangle.merge"
                heading: "Merge into parent"
                body: "Replace the parent's messages from the branch anchor onwards with this fork's tail. The parent's file edits are kept."
            }
            Button {
                objectName: "mergeForkButton"
                Layout.fillWidth: true
                text: SymbolGlyphs.glyph("arrow.triangle.merge") + "  Merge fork into parent"
                highlighted: true
                palette.button: view.accent
                onClicked: view.merge()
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

        // The discard's confirmation, in place of the choices.
        ColumnLayout {
            visible: view.isConfirmingDiscard
            Layout.fillWidth: true
            spacing: 8
            Label { text: "Discard this fork?"; font.pixelSize: 13; font.weight: Font.DemiBold }
            Label {
                Layout.fillWidth: true
                text: "Every file the fork edited will be rolled back to its pre-branch state. This cannot be undone."
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }
            RowLayout {
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "cancelDiscardButton"
                    text: "Cancel"
                    onClicked: view.isConfirmingDiscard = false
                }
                Button {
                    objectName: "confirmDiscardButton"
                    text: "Discard"
                    palette.buttonText: "#FF3B30"
                    onClicked: {
                        view.isConfirmingDiscard = false
                        view.discard()
                    }
                }
            }
        }

        RowLayout {
            visible: !view.isConfirmingDiscard
            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancelForkButton"
                text: "Cancel"
                onClicked: view.cancel()
            }
        }
    }
}
