/*
 * Chooses an app by file extension and opens the file there. Preview and Files are served at once,
 * without reading anything; Notes and the code editor first need the text, which is read through
 * the bridge while the coroutine is suspended. The objects involved may go away during that wait,
 * so they are held as QPointers and tested again afterwards. Where the text cannot be delivered
 * but the workspace still exists, a plain Files window opens instead.
 */
#include "vm/desktop/VMFileOpener.h"
#include "core/FileNames.h"

#include "core/Logging.h"
#include "vm/apps/ide/IDEEditorState.h"
#include "vm/apps/VMNotesApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <QHash>

using namespace Qt::StringLiterals;

namespace {

// Built on the first call and shared from then on. Keys are lower case and without the dot, and a
// key maps to one app: listing an extension twice would let the later group win.
const QHash<QString, QString>& extensionApps()
{
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> apps;
        const auto add = [&](const QString& app, std::initializer_list<const char*> extensions) {
            for (const char* extension : extensions)
                apps.insert(QString::fromLatin1(extension), app);
        };
        add(u"notes"_s, {"txt", "rtf", "log", "csv"});
        add(u"code"_s, {"swift", "js",  "ts",   "jsx",  "tsx",   "py",     "rb",   "go",       "rs",    "java",
                        "kt",    "c",   "cpp",  "h",    "hpp",   "cs",     "php",  "html",     "css",   "scss",
                        "less",  "json", "xml", "yaml", "yml",   "toml",   "ini",  "conf",     "cfg",   "sh",
                        "bash",  "zsh", "fish", "ps1",  "bat",   "sql",    "graphql", "proto", "makefile", "r",
                        "lua",   "perl", "scala", "dart", "vue", "svelte"});
        add(u"preview"_s, {"png", "jpg", "jpeg", "gif",  "svg", "webp", "bmp",  "tiff", "tif",  "heic",
                           "heif", "ico", "icns", "pdf",  "md",  "markdown", "mdown", "mkd", "mp4", "m4v",
                           "mov",  "mkv", "webm", "avi",  "wmv", "mp3",  "wav",  "m4a",  "aac",  "flac",
                           "ogg",  "opus", "usdz", "obj", "stl", "scn",  "dae",  "ply"});
        add(u"files"_s, {"zip", "tar", "gz", "dmg", "iso"});
        return apps;
    }();
    return table;
}

} // namespace

VMFileOpener::VMFileOpener(VMState* vmState, VMNotesApp* notesApp, IDEEditorState* codeEditor)
    : m_vmState(vmState), m_notesApp(notesApp), m_codeEditor(codeEditor)
{
}

QString VMFileOpener::targetApp(const QString& fileName)
{
    // An extension outside the table, or none, falls to Files: "photo.png" gives "preview",
    // "data.bin" gives "files".
    return extensionApps().value(FileNames::extensionOf(fileName), u"files"_s);
}

// The path is taken by value because the coroutine still needs it after the read, when the
// caller's string may be gone.
QCoro::Task<void> VMFileOpener::open(QString path)
{
    QPointer<VMState> state = m_vmState;
    if (!state)
        co_return;
    const QString name = FileNames::lastComponent(path);
    const QString target = targetApp(name);
    // Captures locals by reference, which stay valid across the wait because they live in the
    // coroutine's frame.
    const auto logOpened = [&] {
        if (state)
            state->logActivity(VMActivityKind::userAction, std::nullopt, u"Opened "_s + name, QString());
    };

    // Preview shows the file itself; Files lists folders and is never
    // handed an archive's bytes as text.
    if (target == "preview"_L1) {
        state->openWindow(target, name, path);
        logOpened();
        co_return;
    }
    if (target == "files"_L1) {
        state->openWindow(target);
        logOpened();
        co_return;
    }

    // Copied into locals before the wait, so the code after it reads no member and does not depend
    // on this opener still existing.
    QPointer<LinuxBridge> bridge = state->linuxBridge();
    QPointer<VMNotesApp> notes = m_notesApp;
    QPointer<IDEEditorState> editor = m_codeEditor;
    // Tested before the read, which would be wasted without a receiver. Only the receiver this
    // target needs counts: a source file opens even when Notes is absent.
    if (!bridge || (target == "notes"_L1 && !notes) || (target == "code"_L1 && !editor)) {
        state->openWindow(u"files"_s);
        co_return;
    }
    QString text;
    try {
        auto reading = bridge->readFile(path);
        text = co_await reading;
    } catch (const std::exception& error) {
        qCInfo(lcVm).noquote() << "VMFileOpener: could not read" << name << "—" << error.what();
        if (state)
            state->openWindow(u"files"_s);
        co_return;
    }
    // Resuming from the read says nothing about who is still alive, so the state is tested here
    // and the receiver again in its own branch.
    if (!state)
        co_return;
    if (target == "notes"_L1) {
        if (!notes) {
            state->openWindow(u"files"_s);
            co_return;
        }
        // Refused over unsaved changes: the window shows them and asks.
        notes->openDocument(path, text);
    } else {
        if (!editor) {
            state->openWindow(u"files"_s);
            co_return;
        }
        editor->openFile(path, text);
    }
    // The window opens after the text was handed over, and the activity entry is written last, so
    // the fallbacks above leave none.
    state->openWindow(target, name, path);
    logOpened();
}
