import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Tovimble

// The save dialog of every export: it opens at the person's Documents
// folder (else their home) with the proposed name filled in, and its button
// says "Save". What it answers becomes the file to write through
// SaveDestination (a folder chosen or typed as the name gets the file
// inside it, a name without a suffix gets the proposed one's, what was
// typed is read against the folder shown), and only then is it handed on,
// in saveChosen(): where that file is there already the person is asked
// first, by its own name, and a folder typed with its slash is made. Qt's
// own dialog asks nothing before it replaces a file.
FileDialog {
    id: dialog

    // The file to write, once nothing stands in the way; `replace` when the
    // person was asked about the file there and said so. The writer checks
    // again: a file that comes after the question is not replaced.
    signal saveChosen(url file, bool replace)

    property string proposedName: ""
    property var pendingChoice: null
    // The folder the person was in when they answered: a problem shown
    // brings them back there, not where Qt's dialog falls back to (the
    // app's working folder) when the answer named no folder it can show.
    property url answeredFolder

    // Opens in the folder shown last (the default one at first) with the
    // name filled in.
    function openWith(name) {
        dialog.proposedName = name
        dialog.selectedFile = SaveLocations.fileIn(dialog.currentFolder, name)
        dialog.open()
    }

    function finish(choice, replace) {
        if (choice.newFolder !== "") {
            const problem = SaveLocations.makeFolder(choice.newFolder)
            if (problem !== "") {
                showProblem(problem)
                return
            }
        }
        dialog.saveChosen(choice.url, replace)
    }

    function showProblem(text) {
        problemDialog.text = text
        problemDialog.open()
    }

    fileMode: FileDialog.SaveFile
    acceptLabel: "Save"
    currentFolder: SaveLocations.defaultFolder()

    onAccepted: {
        dialog.answeredFolder = dialog.currentFolder
        const choice = SaveLocations.choose(dialog.selectedFile, dialog.proposedName, dialog.currentFolder)
        if (choice.problem !== "") {
            showProblem(choice.problem)
        } else if (choice.replaces) {
            dialog.pendingChoice = choice
            replaceConfirm.open()
        } else {
            finish(choice, false)
        }
    }

    Dialog {
        id: replaceConfirm
        objectName: "saveReplaceConfirm"
        parent: dialog.parentWindow ? dialog.parentWindow.contentItem : null
        anchors.centerIn: parent
        modal: true
        onRejected: dialog.pendingChoice = null
        title: dialog.pendingChoice ? "Replace \u201C" + dialog.pendingChoice.fileName + "\u201D?" : ""

        ColumnLayout {
            spacing: 14
            Label {
                objectName: "saveReplaceText"
                Layout.preferredWidth: 360
                wrapMode: Text.Wrap
                text: !dialog.pendingChoice ? ""
                      : dialog.pendingChoice.linkTarget !== ""
                      ? "\u201C" + dialog.pendingChoice.fileName + "\u201D in \u201C" + dialog.pendingChoice.folder
                        + "\u201D is a link to \u201C" + dialog.pendingChoice.linkTarget
                        + "\u201D. Replacing it puts the new file in place of the link; what it points to stays as it is."
                      : "A file named \u201C" + dialog.pendingChoice.fileName + "\u201D already exists in \u201C"
                        + dialog.pendingChoice.folder + "\u201D. Replacing it overwrites its contents."
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                Button {
                    objectName: "saveReplaceCancelButton"
                    text: "Cancel"
                    focus: true
                    // Back to the save dialog, at the file it asked about,
                    // to pick another name.
                    onClicked: {
                        const choice = dialog.pendingChoice
                        replaceConfirm.close()
                        dialog.pendingChoice = null
                        if (choice) {
                            dialog.currentFolder = choice.folderUrl
                            dialog.selectedFile = choice.url
                        }
                        dialog.open()
                    }
                }
                Button {
                    objectName: "saveReplaceButton"
                    text: "Replace"
                    onClicked: {
                        const choice = dialog.pendingChoice
                        replaceConfirm.close()
                        dialog.pendingChoice = null
                        if (choice)
                            dialog.finish(choice, true)
                    }
                }
            }
        }
    }

    Dialog {
        id: problemDialog
        objectName: "saveProblem"
        property alias text: problemText.text
        parent: dialog.parentWindow ? dialog.parentWindow.contentItem : null
        anchors.centerIn: parent
        modal: true
        title: "Cannot save here"
        standardButtons: Dialog.Ok
        // The words fill the box, which keeps to a readable width.
        width: Math.min(480, parent ? parent.width - 48 : 480)
        Label {
            id: problemText
            objectName: "saveProblemText"
            width: problemDialog.availableWidth
            wrapMode: Text.Wrap
        }
        onAccepted: {
            if (dialog.answeredFolder.toString() !== "") {
                dialog.currentFolder = dialog.answeredFolder
                dialog.selectedFile = SaveLocations.fileIn(dialog.answeredFolder, dialog.proposedName)
            }
            dialog.open()
        }
    }
}
