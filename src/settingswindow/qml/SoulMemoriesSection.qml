import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovimble

// The editors of "soul.md" and "memories.md" and the memory update mode.
ColumnLayout {
    id: section

    required property ProfileEditorViewModel viewModel
    readonly property color secondary: "#8E8E93"
    readonly property color accentGold: "#C89B3C"

    spacing: 10

    // Read the files the first time the section shows in this window.
    Component.onCompleted: if (!viewModel.profileLoaded) viewModel.loadProfileFiles()

    component Editor: ScrollView {
        id: editor
        property alias text: area.text
        property alias editorName: area.objectName
        signal edited(string text)
        Layout.fillWidth: true
        background: Rectangle {
            radius: 6
            color: palette.base
            border.width: 1
            border.color: Qt.rgba(0.56, 0.56, 0.58, 0.2)
        }
        TextArea {
            id: area
            padding: 6
            font.family: "monospace"
            font.pixelSize: 12
            wrapMode: TextEdit.Wrap
            onTextChanged: editor.edited(text)
        }
    }

    // The banner of an editor whose file changed on disk while it had edits.
    component ChangedOnDisk: Rectangle {
        id: banner
        property string fileName
        signal reload()
        signal overwrite()
        Layout.fillWidth: true
        implicitHeight: bannerRow.implicitHeight + 12
        radius: 6
        color: Qt.rgba(0.95, 0.6, 0.1, 0.15)
        RowLayout {
            id: bannerRow
            anchors.fill: parent
            anchors.margins: 6
            spacing: 8
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 11
                text: banner.fileName + " changed on disk since it was read (memory updates write it). Reload it, or keep your edits and overwrite it."
            }
            Button { objectName: banner.fileName + "ReloadButton"; text: "Reload"; onClicked: banner.reload() }
            Button { objectName: banner.fileName + "OverwriteButton"; text: "Keep My Edits"; onClicked: banner.overwrite() }
        }
    }

    // The note of a file that did not read whole: what is wrong, and that
    // the app leaves the file alone.
    component FileProblem: Rectangle {
        id: note
        property string text
        Layout.fillWidth: true
        visible: text !== ""
        implicitHeight: noteLabel.implicitHeight + 12
        radius: 6
        color: Qt.rgba(0.75, 0.22, 0.17, 0.12)
        Label {
            id: noteLabel
            anchors.fill: parent
            anchors.margins: 6
            wrapMode: Text.Wrap
            font.pixelSize: 11
            text: note.text
        }
    }

    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.MarkdownText
        text: "`soul.md` defines who Tovimble is. `memories.md` is auto-updated with facts about you. Both are loaded into every conversation across every platform."
        font.pixelSize: 11
        color: section.secondary
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.bottomMargin: 4
        spacing: 4
        Label { text: "Memory updates"; font.pixelSize: 12; font.weight: Font.Medium }
        TabBar {
            objectName: "memoryUpdatePicker"
            Layout.fillWidth: true
            currentIndex: section.viewModel.memoryUpdateMode
            Repeater {
                model: section.viewModel.memoryUpdateOptions
                delegate: TabButton {
                    required property var modelData
                    required property int index
                    objectName: "memoryUpdateOption" + index
                    text: modelData.label
                    font.pixelSize: 11
                    onClicked: section.viewModel.memoryUpdateMode = index
                }
            }
        }
        Label {
            objectName: "memoryUpdateDescription"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: section.viewModel.memoryUpdateDescription
            font.pixelSize: 10
            color: section.secondary
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            Label { text: "soul.md (agent identity)"; font.pixelSize: 12; font.weight: Font.Medium }
            Item { Layout.fillWidth: true }
            Label { objectName: "soulSavedLabel"; text: section.viewModel.soulSavedText; font.pixelSize: 10; color: section.secondary }
        }
        ChangedOnDisk {
            visible: section.viewModel.soulChangedOnDisk
            fileName: "soul.md"
            onReload: section.viewModel.reloadSoul()
            onOverwrite: section.viewModel.overwriteSoulFile()
        }
        FileProblem { objectName: "soulFileProblem"; text: section.viewModel.soulFileProblem }
        Editor {
            editorName: "soulEditor"
            Layout.minimumHeight: 140
            Layout.preferredHeight: 200
            Layout.maximumHeight: 240
            text: section.viewModel.soulText
            onEdited: text => section.viewModel.soulText = text
        }
        RowLayout {
            spacing: 8
            PrimaryButton {
                objectName: "saveSoulButton"
                text: "Save soul.md"
                accent: section.accentGold
                palette.buttonText: "white"
                onClicked: section.viewModel.saveSoulFile()
            }
            Button { objectName: "resetSoulButton"; text: "Reset to default"; onClicked: section.viewModel.requestSoulReset() }
            Button { text: "Show in Folder"; onClicked: section.viewModel.revealSoulFile() }
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            Label { text: "memories.md (about you)"; font.pixelSize: 12; font.weight: Font.Medium }
            Item { Layout.fillWidth: true }
            Label { objectName: "memoriesSavedLabel"; text: section.viewModel.memoriesSavedText; font.pixelSize: 10; color: section.secondary }
        }
        ChangedOnDisk {
            visible: section.viewModel.memoriesChangedOnDisk
            fileName: "memories.md"
            onReload: section.viewModel.reloadMemories()
            onOverwrite: section.viewModel.overwriteMemoriesFile()
        }
        FileProblem { objectName: "memoriesFileProblem"; text: section.viewModel.memoriesFileProblem }
        Editor {
            editorName: "memoriesEditor"
            Layout.minimumHeight: 160
            Layout.preferredHeight: 220
            Layout.maximumHeight: 280
            text: section.viewModel.memoriesText
            onEdited: text => section.viewModel.memoriesText = text
        }
        RowLayout {
            spacing: 8
            PrimaryButton {
                objectName: "saveMemoriesButton"
                text: "Save memories.md"
                accent: section.accentGold
                palette.buttonText: "white"
                onClicked: section.viewModel.saveMemoriesFile()
            }
            Button { objectName: "reloadProfileButton"; text: "Reload from disk"; onClicked: section.viewModel.loadProfileFiles() }
            Button { text: "Show in Folder"; onClicked: section.viewModel.revealMemoriesFile() }
        }
    }

    Label {
        objectName: "profileStatus"
        visible: section.viewModel.profileStatusMessage !== ""
        text: section.viewModel.profileStatusMessage
        font.pixelSize: 11
        color: "#2E9E4F"
    }
    Label {
        objectName: "profileError"
        visible: section.viewModel.profileErrorMessage !== ""
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: section.viewModel.profileErrorMessage
        font.pixelSize: 11
        color: "#C0392B"
    }

    Dialog {
        id: resetConfirmation
        objectName: "resetSoulDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Reset soul.md to the default?"
        visible: section.viewModel.confirmingSoulReset
        closePolicy: Popup.CloseOnEscape
        Label {
            text: "The default soul replaces what soul.md holds now, including edits not yet saved."
            wrapMode: Text.Wrap
            width: 320
        }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmResetButton"
                text: "Reset"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                objectName: "cancelResetButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onAccepted: section.viewModel.confirmSoulReset()
        onRejected: section.viewModel.cancelSoulReset()
    }
}
