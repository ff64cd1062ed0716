import QtQuick
import QtQuick.Dialogs
import Tovimble

// The save dialog of every export: it opens at the person's Documents
// folder (else their home) with the proposed name filled in, and its button
// says "Save". What it answers goes to a view model, which turns it into
// the file to write through SaveDestination: a folder chosen or typed as
// the name gets the file inside it.
FileDialog {
    id: dialog

    // Opens in the folder shown last (the default one at first) with the
    // name filled in.
    function openWith(name) {
        dialog.selectedFile = SaveLocations.fileIn(dialog.currentFolder, name)
        dialog.open()
    }

    fileMode: FileDialog.SaveFile
    acceptLabel: "Save"
    currentFolder: SaveLocations.defaultFolder()
}
