#pragma once

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

class IDEEditorState;
class VMNotesApp;
class VMState;

// Opens one workspace file in the app that suits its extension: text in
// Notes, source and configuration in the code editor (both read out of the
// guest first), images, PDF, Markdown, audio, video and 3D models in
// Preview (the window carries the file's path), and archives, disk images
// and everything else in Files, which is never given the file's bytes.
// Notes with unsaved changes keep them: the new document waits until the
// person decides. Main thread.
class VMFileOpener {
public:
    VMFileOpener(VMState* vmState, VMNotesApp* notesApp, IDEEditorState* codeEditor);

    // Never fails towards the caller: a file that cannot be read opens the
    // Files app, without an activity entry.
    QCoro::Task<void> open(QString path);

    // "notes", "code", "preview" or "files", by the name's lower-cased
    // extension.
    static QString targetApp(const QString& fileName);

private:
    QPointer<VMState> m_vmState;
    QPointer<VMNotesApp> m_notesApp;
    QPointer<IDEEditorState> m_codeEditor;
};
