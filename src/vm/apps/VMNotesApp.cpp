/*
 * Holds one text in memory and lets the window's typing and the notes_* tool calls change it,
 * touching the guest's disk only to create, open, list or save. A tool call enters through
 * execute, which turns exceptions into error answers, and run picks the branch by tool name. The
 * branches share the open path, its text, the dirty flag and m_revision. Reads and writes are
 * coroutine waits during which the person may type or the object may be destroyed, so code that
 * uses members after a wait first tests a QPointer to itself and looks at the dirty flag, path or
 * revision again.
 */
#include "vm/apps/VMNotesApp.h"

#include "core/DetachedTask.h"
#include "core/FileNames.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/EditSnapshotCapture.h"

#include <QUuid>

using namespace Qt::StringLiterals;

namespace {

// Refusals travel as ordinary answers with isError set, so the caller gets a text to act on.
// Simulated shadow mode results leave isError false.
ToolResultPayload notesAnswer(const ToolCall& call, QString content, bool isError = false)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

// Shared by edit, append and save. notes_read words its own refusal, because there the next step
// is notes_open.
const QString kNoDocument = u"Error: No document open."_s;

// The refusal of a change that would make the document `length` characters long.
std::optional<QString> lengthRefusal(const QString& change, qsizetype length)
{
    // The limit itself is still allowed: 8 << 20 is 8388608, so a text of that size passes and one
    // of 8388609 is refused. QString sizes count UTF-16 units, so a character outside the basic
    // plane, such as an emoji, counts as two.
    if (length <= VMNotesApp::kDocumentCharacterLimit)
        return std::nullopt;
    return u"Error: %1: the document would hold %2 characters, and a document holds at most %3 characters. Save it "
           "and go on in a new document."_s.arg(change)
        .arg(length)
        .arg(VMNotesApp::kDocumentCharacterLimit);
}

// Exact, case-sensitive, non-overlapping matches from the start; an empty
// text is found between every two characters.
qsizetype occurrences(const QString& text, const QString& part)
{
    // Without this case the loop below would not end, since an empty part advances the search by
    // 0. The result counts both ends as well: "abc" gives 4 and an empty text gives 1.
    if (part.isEmpty())
        return text.size() + 1;
    qsizetype count = 0;
    // The search resumes behind the whole match, so "aa" is found twice in "aaaa", at 0 and 2, and
    // once in "aaa".
    for (qsizetype at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + part.size()))
        ++count;
    return count;
}

}  // namespace

// Both pointers may be null and are not owned. They are kept as QPointer, which turns null when
// the object is destroyed, so users of them test first.
VMNotesApp::VMNotesApp(VMState* vmState, LinuxBridge* bridge, QObject* parent)
    : QObject(parent), m_vmState(vmState), m_bridge(bridge)
{
}

VMNotesApp::~VMNotesApp() = default;

void VMNotesApp::setSnapshotCapture(EditSnapshotCapture* capture)
{
    // Null is allowed and switches the history off: record then returns at once and a create or
    // save skips reading the old text.
    m_snapshotCapture = capture;
}

// MARK: the open document

bool VMNotesApp::openDocument(const QString& path, const QString& content)
{
    // Only edits to a different document stand in the way. There is one pending slot, so a second
    // refused opening replaces the first one's path and text.
    if (m_isDirty && m_openDocPath != path) {
        m_pendingDocPath = path;
        m_pendingDocContent = content;
        emit pendingChanged();
        return false;
    }
    // The same document with edits keeps them: reading it again would lose
    // what was typed.
    if (m_isDirty)
        return true;
    show(path, content);
    return true;
}

void VMNotesApp::edit(const QString& content)
{
    // With no document open there is nothing the text could belong to, so it is dropped and
    // neither the revision nor the dirty flag moves.
    if (!m_openDocPath)
        return;
    // A keystroke undone again still counts: the person touched the text.
    ++m_revision;
    // Compared before the members are overwritten. The same text sent again while already dirty
    // raises the revision but sends no signal, so a view writing back what it was just given
    // causes no further round of updates.
    const bool changed = content != m_openDocContent || !m_isDirty;
    m_openDocContent = content;
    m_isDirty = true;
    if (changed)
        emit documentChanged();
}

// The tools' counterpart to edit. It has no check for an open document, because run has made it
// before calling, and it notifies even if the text is unchanged.
void VMNotesApp::setEdited(const QString& content)
{
    ++m_revision;
    m_openDocContent = content;
    m_isDirty = true;
    emit documentChanged();
}

void VMNotesApp::openPendingDocument()
{
    if (!m_pendingDocPath)
        return;
    // Copied out first: the reset below empties the optional, and show still needs both values.
    // pendingChanged goes out before show, so its listeners still find the old document open.
    const QString path = *m_pendingDocPath;
    const QString content = m_pendingDocContent;
    m_pendingDocPath.reset();
    m_pendingDocContent.clear();
    emit pendingChanged();
    show(path, content);
}

void VMNotesApp::dropPendingDocument()
{
    if (!m_pendingDocPath)
        return;
    // The open document, its edits and its dirty flag are left as they are; only the waiting path
    // and text go.
    m_pendingDocPath.reset();
    m_pendingDocContent.clear();
    emit pendingChanged();
}

// Replaces the open text without asking, so callers settle unsaved edits first: openDocument and
// notes_create get here only when nothing is dirty, and openPendingDocument is the deliberate
// discard. Raising the revision also keeps a save still in progress from treating the new text as
// the one it wrote.
void VMNotesApp::show(const QString& path, const QString& content)
{
    ++m_revision;
    m_openDocPath = path;
    m_openDocContent = content;
    m_isDirty = false;
    emit documentChanged();
}

void VMNotesApp::save()
{
    QPointer<VMNotesApp> self(this);
    // The pointer is passed as a parameter, not captured: a coroutine copies its parameters into
    // its own frame, while captures live in the lambda object, which is gone once save() returns.
    auto saving = [](QPointer<VMNotesApp> app) -> QCoro::Task<void> {
        ToolCall call;
        // No agent made this call, so it gets an id of its own.
        call.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        call.name = u"notes_save"_s;
        auto running = app->execute(call, CancelToken());
        const ToolResultPayload answer = co_await running;
        if (!app)
            co_return;
        // A successful save empties the error, and so does a simulated one. The signal is needed
        // although saveDocument sends it too: that one went out before m_saveError was set, and a
        // refusal such as no open document sends none there.
        app->m_saveError = answer.isError ? answer.content : QString();
        emit app->savingChanged();
    };
    runDetached(saving(self), lcVm, u"VMNotesApp: save"_s);
}

// MARK: tools

QStringList VMNotesApp::providedToolNames() const
{
    // These names must match the comparisons in run; one that is listed here without a branch
    // there would be answered as an unknown tool.
    return {u"notes_create"_s, u"notes_open"_s, u"notes_read"_s, u"notes_edit"_s,
            u"notes_append"_s, u"notes_save"_s, u"notes_list"_s};
}

// The property names are the keys run reads, and the required lists mirror its "Missing ..."
// answers, so change both together.
QList<QJsonObject> VMNotesApp::toolDefinitions(ToolDefinitionFormat format) const
{
    auto text = [](const QString& description) { return schemaProperty(u"string"_s, description); };
    return {
        toolDefinition(format, u"notes_create"_s, u"Create a new document with content"_s,
                       objectSchema({{u"name"_s, text(u"Filename, e.g. 'report.md'"_s)},
                                     {u"content"_s, text(u"Initial content"_s)}},
                                    {u"name"_s, u"content"_s})),
        toolDefinition(format, u"notes_open"_s, u"Open an existing document for editing"_s,
                       objectSchema({{u"path"_s, text(u"File path in documents/"_s)}}, {u"path"_s})),
        toolDefinition(format, u"notes_read"_s, u"Read the currently open document"_s, objectSchema({})),
        toolDefinition(format, u"notes_edit"_s, u"Replace specific text in the open document"_s,
                       objectSchema({{u"old_text"_s, text(u"Text to find (exact match)"_s)},
                                     {u"new_text"_s, text(u"Replacement text"_s)}},
                                    {u"old_text"_s, u"new_text"_s})),
        toolDefinition(format, u"notes_append"_s, u"Append text to the open document"_s,
                       objectSchema({{u"text"_s, text(u"Text to append"_s)}}, {u"text"_s})),
        toolDefinition(format, u"notes_save"_s, u"Save the open document"_s, objectSchema({})),
        toolDefinition(format, u"notes_list"_s, u"List all documents in the documents folder"_s, objectSchema({})),
    };
}

QString VMNotesApp::displayLabel(const ToolCall& call) const
{
    // A label may be wanted for a call that has no name argument; the label then ends after the
    // colon.
    if (call.name == "notes_create"_L1)
        return u"Create document: "_s + textMember(call.arguments, u"name"_s).value_or(QString());
    if (call.name == "notes_edit"_L1)
        return u"Edit open document"_s;
    return call.name;
}

QString VMNotesApp::nameRefusal(const QString& name)
{
    // The name is appended to kDocsDir, so it must stay one path component. "." and ".." are
    // refused only as whole names: "a..b.md" passes, "../b.md" fails on its slash. Callers put
    // "Error: " in front themselves.
    if (name.trimmed().isEmpty() || name == "."_L1 || name == ".."_L1 || name.contains(u'/')
        || name.contains(QChar(0)))
        return u"Invalid document name \"%1\": use a plain file name such as report.md, without \"/\" or \"..\""_s
            .arg(name);
    return {};
}

bool VMNotesApp::isShadowed() const
{
    // Without a VMState the app works for real.
    return m_vmState && m_vmState->shadowMode();
}

void VMNotesApp::setWorking(const QString& task, const QString& path)
{
    if (m_vmState)
        m_vmState->setAgentState(VMAgentState::startedNow(VMAgentStatus::writing, task, appID(), path));
}

// Called after a change has gone through, so a write that throws leaves no entry. An empty
// `before` means that no earlier text was obtained.
void VMNotesApp::record(const QString& path, const QString& operation, const QString& toolName,
                        std::optional<QString> before, std::optional<QString> after)
{
    if (!m_snapshotCapture)
        return;
    EditSnapshotCapture::Edit edit;
    edit.filePath = GuestPath::resolve(path);
    edit.operation = operation;
    edit.toolName = toolName;
    edit.appID = appID();
    edit.before = std::move(before);
    edit.after = std::move(after);
    m_snapshotCapture->captureEdit(edit);
}

QCoro::Task<ToolResultPayload> VMNotesApp::execute(ToolCall call, CancelToken /*cancel*/)
{
    try {
        // An exception thrown inside the coroutine surfaces at the co_await, so the await has to
        // stay within the try. run takes its own copy of the call, which leaves this one usable
        // for the error answer.
        auto running = run(call);
        co_return co_await running;
    } catch (const std::exception& error) {
        co_return notesAnswer(call, u"Error: "_s + QString::fromUtf8(error.what()), true);
    }
}

QCoro::Task<ToolResultPayload> VMNotesApp::run(ToolCall call)
{
    // Capturing by reference is sound here because `call` is a by-value parameter and lives in the
    // coroutine frame across the waits. The same holds for the reference `name`.
    auto text = [&](const QString& key) { return textMember(call.arguments, key); };
    const QString& name = call.name;
    QPointer<VMNotesApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    // Called right before each use, not once at the top, because an earlier wait may have outlived
    // the bridge or this object. The exception becomes an "Error: ..." answer in execute.
    auto requireBridge = [&]() -> LinuxBridge& {
        if (!bridge || !self)
            throw std::runtime_error("Linux VM not ready: the workspace is not available");
        return *bridge;
    };

    if (name == "notes_create"_L1) {
        const std::optional<QString> docName = text(u"name"_s);
        const std::optional<QString> content = text(u"content"_s);
        if (!docName || !content)
            co_return notesAnswer(call, u"Error: Missing name/content"_s, true);
        if (const QString refusal = nameRefusal(*docName); !refusal.isEmpty())
            co_return notesAnswer(call, u"Error: "_s + refusal, true);
        if (const std::optional<QString> refusal = lengthRefusal(u"Not created"_s, content->size()))
            co_return notesAnswer(call, *refusal, true);
        const QString path = kDocsDir + u'/' + *docName;
        if (isShadowed())
            co_return notesAnswer(call, u"Simulated (shadow mode): nothing was written to "_s + path);
        // The open document's unsaved edits (the same file's too, which the
        // write would overwrite) are never dropped: checked again after
        // every wait, since the person may type meanwhile.
        auto unsavedRefusal = [this] {
            return u"Error: %1 has unsaved changes. Save it with notes_save first."_s.arg(m_openDocPath.value_or(QString()));
        };
        // Before the first wait, unsaved edits in whichever document is open refuse the create, as
        // it would end by showing the new one.
        if (m_isDirty)
            co_return notesAnswer(call, unsavedRefusal(), true);
        setWorking(u"Creating "_s + *docName, path);
        // An existing file is overwritten: its text goes to the history so
        // the overwrite can be undone.
        std::optional<QString> before;
        // Without a capture `before` stays empty and the file is not read, since there is no
        // history to keep it for.
        if (QPointer<EditSnapshotCapture> capture = m_snapshotCapture) {
            auto reading = capture->readCurrentContent(path);
            before = co_await reading;
        }
        // Narrower than the first check: only edits to the very file about to be overwritten stop
        // the write now. Edits typed into another document are dealt with after it. The lambda
        // uses `this`, so `self` is tested first.
        if (self && m_isDirty && m_openDocPath == path)
            co_return notesAnswer(call, unsavedRefusal(), true);
        auto writing = requireBridge().writeFile(path, *content);
        co_await writing;
        // The file has been written even though the app is gone, so the answer reports success
        // without touching a member.
        if (!self)
            co_return notesAnswer(call, u"Created %1 (%2 chars)"_s.arg(path).arg(characterCount(*content)));
        // Recorded before the dirty check, because the file has changed whether or not it is then
        // shown.
        record(path, u"create"_s, name, before, *content);
        // Typed into the open document during the write: it stays open.
        if (m_isDirty)
            co_return notesAnswer(call, u"Created %1 (%2 chars); not opened: %3 has unsaved changes."_s.arg(path)
                                            .arg(characterCount(*content))
                                            .arg(m_openDocPath.value_or(QString())));
        show(path, *content);
        if (m_vmState) {
            m_vmState->openWindow(appID(), *docName);
            m_vmState->logActivity(VMActivityKind::fileCreated, appID(), u"Created "_s + *docName, QString());
            m_vmState->noteWorkspaceFilesChanged();
        }
        co_return notesAnswer(call, u"Created %1 (%2 chars)"_s.arg(path).arg(characterCount(*content)));
    }
    if (name == "notes_open"_L1) {
        const std::optional<QString> path = text(u"path"_s);
        if (!path)
            co_return notesAnswer(call, u"Error: Missing path"_s, true);
        // The file is read before openDocument decides, because a refused document keeps its text
        // as the pending one. If the read throws, the open document is untouched.
        auto reading = requireBridge().readFile(*path);
        const QString content = co_await reading;
        if (!self)
            co_return notesAnswer(call, u"Opened %1 (%2 chars)"_s.arg(*path).arg(characterCount(content)));
        // The person's unsaved edits are never dropped behind their back:
        // the window asks them, and the agent hears why it must wait.
        if (!openDocument(*path, content))
            co_return notesAnswer(call, u"Error: %1 has unsaved changes. Save it with notes_save first, or ask the "
                                        "person to discard them in the Notes window."_s.arg(*m_openDocPath), true);
        if (m_vmState)
            m_vmState->openWindow(appID(), FileNames::lastComponent(*path));
        // Counts the text now held, not the text just read: reopening a document with edits keeps
        // them, so the two can differ.
        co_return notesAnswer(call, u"Opened %1 (%2 chars)"_s.arg(*path).arg(characterCount(m_openDocContent)));
    }
    if (name == "notes_read"_L1) {
        if (!m_openDocPath)
            co_return notesAnswer(call, u"Error: No document open. Use notes_open first."_s, true);
        // This is the text in memory, unsaved edits included, which may be ahead of the file.
        co_return notesAnswer(call, m_openDocContent);
    }
    if (name == "notes_edit"_L1) {
        if (!m_openDocPath)
            co_return notesAnswer(call, kNoDocument, true);
        const std::optional<QString> oldText = text(u"old_text"_s);
        const std::optional<QString> newText = text(u"new_text"_s);
        if (!oldText || !newText)
            co_return notesAnswer(call, u"Error: Missing old_text/new_text"_s, true);
        const qsizetype count = occurrences(m_openDocContent, *oldText);
        // Exactly one match makes the target unambiguous. The count tells the caller whether the
        // text is absent (0) or needs more context around it (2 or more).
        if (count != 1)
            co_return notesAnswer(call, u"Error: Found %1 occurrences, need exactly 1."_s.arg(count), true);
        // Worked out before anything is built: 10 characters with 3 replaced by 5 give 12. An
        // empty new_text is allowed and deletes the match.
        const qsizetype length = m_openDocContent.size() - oldText->size() + newText->size();
        if (const std::optional<QString> refusal = lengthRefusal(u"Not replaced"_s, length))
            co_return notesAnswer(call, *refusal, true);
        setWorking(u"Editing document"_s, *m_openDocPath);
        const QString before = m_openDocContent;
        QString after = before;
        // Replacing by position changes just the one match counted above. With an empty document
        // and an empty old_text the count is 1 and the new text goes in at 0. This branch has no
        // co_await, so no typing comes between the count and the change.
        after.replace(after.indexOf(*oldText), oldText->size(), *newText);
        setEdited(after);
        // Shadow mode still changes the text in memory; what it leaves out is the history entry.
        if (!isShadowed())
            record(*m_openDocPath, u"edit"_s, name, before, after);
        co_return notesAnswer(call, u"Replaced text in "_s + *m_openDocPath);
    }
    if (name == "notes_append"_L1) {
        if (!m_openDocPath)
            co_return notesAnswer(call, kNoDocument, true);
        const std::optional<QString> addition = text(u"text"_s);
        if (!addition)
            co_return notesAnswer(call, u"Error: Missing text"_s, true);
        const qsizetype length = m_openDocContent.size() + addition->size();
        if (const std::optional<QString> refusal = lengthRefusal(u"Not appended"_s, length))
            co_return notesAnswer(call, *refusal, true);
        setWorking(u"Appending to document"_s, *m_openDocPath);
        const QString before = m_openDocContent;
        // The document stays in memory and turns dirty; the file changes with the next save.
        setEdited(before + *addition);
        if (!isShadowed())
            record(*m_openDocPath, u"append"_s, name, before, m_openDocContent);
        co_return notesAnswer(call, u"Appended %1 chars"_s.arg(characterCount(*addition)));
    }
    if (name == "notes_save"_L1) {
        auto saving = saveDocument(call);
        co_return co_await saving;
    }
    if (name == "notes_list"_L1) {
        // Listing only reads, so shadow mode does not stop it. No member is used after the wait,
        // hence no test of `self`.
        auto listing = requireBridge().listDirectory(kDocsDir);
        const QList<VMFileNode> entries = co_await listing;
        if (entries.isEmpty())
            co_return notesAnswer(call, u"No documents yet."_s);
        QStringList lines;
        for (const VMFileNode& entry : entries)
            lines.append((entry.isDirectory ? u"[dir] "_s : u"[doc] "_s) + entry.name);
        co_return notesAnswer(call, lines.join(u'\n'));
    }
    co_return notesAnswer(call, u"Error: Unknown notes tool"_s, true);
}

QCoro::Task<ToolResultPayload> VMNotesApp::saveDocument(ToolCall call)
{
    if (!m_openDocPath)
        co_return notesAnswer(call, kNoDocument, true);
    // A copy, since another document may be opened during the waits and this save must stay with
    // the one it began on.
    const QString path = *m_openDocPath;
    // Returns before the saving mark is set, and the document stays dirty because nothing reached
    // the disk.
    if (isShadowed())
        co_return notesAnswer(call, u"Simulated (shadow mode): nothing was saved to "_s + path);
    QPointer<VMNotesApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    QPointer<EditSnapshotCapture> capture = m_snapshotCapture;
    if (!bridge)
        co_return notesAnswer(call, u"Error: Linux VM not ready: the workspace is not available"_s, true);

    // A count, not a flag: a save from the window and one from the agent can overlap, and isSaving
    // must stay true until both are done.
    ++m_saving;
    emit savingChanged();
    // The destructor lowers the count on each way out, including an exception from the read or the
    // write. It holds a QPointer because the app may be destroyed before the coroutine ends.
    struct SavingMark {
        QPointer<VMNotesApp> app;
        ~SavingMark()
        {
            if (app) {
                --app->m_saving;
                emit app->savingChanged();
            }
        }
    } mark{self};

    // The old text has to come from the file: the editor keeps only the edited version, and the
    // write below replaces the other.
    std::optional<QString> before;
    if (capture) {
        auto reading = capture->readCurrentContent(path);
        before = co_await reading;
    }
    // Nothing has been written yet, so a changed path can still stop the save; going on would put
    // another document's text into this file.
    if (!self || !bridge || m_openDocPath != path)
        co_return notesAnswer(call, u"Error: The document was closed before it could be saved."_s, true);
    // What is written is the text as it stands now; typing during the
    // write keeps the document dirty, for the next save.
    const QString written = m_openDocContent;
    // If this is 7 and a key is pressed during the write, m_revision becomes 8 and the document
    // stays dirty, even if the text ends up the same.
    const quint64 revision = m_revision;
    auto writing = bridge->writeFile(path, written);
    co_await writing;
    if (!self)
        co_return notesAnswer(call, u"Saved "_s + path);
    record(path, u"write"_s, call.name, before, written);
    // The dirty flag falls only if the same document is open with the same revision. Testing
    // m_isDirty as well avoids a signal when a clean document was saved.
    if (m_openDocPath == path && m_revision == revision && m_isDirty) {
        m_isDirty = false;
        emit documentChanged();
    }
    if (m_vmState)
        m_vmState->logActivity(VMActivityKind::fileModified, appID(), u"Saved "_s + path, QString());
    co_return notesAnswer(call, u"Saved "_s + path);
}
