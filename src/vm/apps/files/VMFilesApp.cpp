/*
 * Serves the files_* tool calls: it publishes their names and schemas, then carries each call out
 * through the Linux bridge or, for the two semantic tools, the workspace file index. execute()
 * passes a call to run(), which picks a branch by tool name, and turns a thrown exception into an
 * error answer. Branches that change files keep one order: check the arguments, check the path
 * with changeRefusal(), stop in shadow mode, act through the bridge, then notify VMState. Write,
 * append, delete and move also read the old text before acting, so that record() can hand it to
 * the edit history.
 */
#include "vm/apps/files/VMFilesApp.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/EditSnapshotCapture.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Copies the call's id into the answer so that the two can be matched. Content is a success unless
// the caller passes true, so each error text needs that flag as well as its "Error: " prefix.
ToolResultPayload filesAnswer(const ToolCall& call, QString content, bool isError = false)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

const QString kFilesNoIndex = u"Error: Semantic file index not available — re-index after enabling embeddings."_s;

// Text the history cannot hold as a file's content: a NUL or bytes that
// were not UTF-8.
bool filesLooksBinary(const QString& text)
{
    // Qt's UTF-8 decoding puts U+FFFD where bytes are invalid, which is why that character counts
    // as a sign of binary data. A text file that really contains U+FFFD is treated as binary too.
    return text.contains(QChar(0)) || text.contains(QChar::ReplacementCharacter);
}

}  // namespace

VMFilesApp::VMFilesApp(VMState* vmState, LinuxBridge* bridge, QObject* parent)
    : QObject(parent),
      m_descriptor(VMAppDescriptor::builtIn(u"files"_s).value_or(VMAppDescriptor{})),
      m_vmState(vmState),
      m_bridge(bridge)
{
    // The id must not stay empty: it labels the agent states, activity entries and edit records
    // made below. When no built-in descriptor is found, the default one is used with this id
    // filled in.
    if (m_descriptor.id.isEmpty())
        m_descriptor.id = u"files"_s;
}

VMFilesApp::~VMFilesApp() = default;

void VMFilesApp::setCurrentPath(const QString& path)
{
    if (path == m_currentPath)
        return;
    // Stored before the signal, so a slot that reads the path back gets the new value. Setting the
    // same path again returns earlier without a signal, which keeps two-way bindings from looping.
    m_currentPath = path;
    emit currentPathChanged();
}

void VMFilesApp::setSelectedFileText(const QString& path)
{
    // An empty string means "no selection" and is stored as an empty optional. Clearing twice
    // therefore compares equal and emits nothing the second time.
    const std::optional<QString> selected = path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    if (selected == m_selectedFile)
        return;
    m_selectedFile = selected;
    emit selectedFileChanged();
}

// These names have to agree with the ones in toolDefinitions() and with the branches in run(). A
// name listed here without a branch would end in the "Unknown files tool" error.
QStringList VMFilesApp::providedToolNames() const
{
    return {u"files_list"_s,   u"files_read"_s,  u"files_write"_s,  u"files_append"_s,
            u"files_delete"_s, u"files_move"_s,  u"files_mkdir"_s,  u"files_search"_s,
            u"files_info"_s,   u"files_search_semantic"_s, u"files_ask"_s};
}

// The second list passed to objectSchema() names the arguments that run() refuses to go without;
// files_list passes none because its path falls back to /root. Limits and defaults quoted in the
// descriptions, such as the changeable folders and the 10 results, are plain text and must be
// edited by hand when GuestPath or run() changes.
QList<QJsonObject> VMFilesApp::toolDefinitions(ToolDefinitionFormat format) const
{
    auto text = [](const QString& description) { return schemaProperty(u"string"_s, description); };
    return {
        toolDefinition(format, u"files_list"_s, u"List files and folders at a Linux path. Default: /root"_s,
                       objectSchema({{u"path"_s, text(u"Absolute Linux path, e.g. /root, /home, /etc"_s)}})),
        toolDefinition(format, u"files_read"_s, u"Read a file from the Linux filesystem"_s,
                       objectSchema({{u"path"_s, text(u"Absolute or relative path (relative paths resolve from /root)"_s)}},
                                    {u"path"_s})),
        toolDefinition(format, u"files_write"_s,
                       u"Create or overwrite a file on the Linux filesystem. Bare filenames (e.g. 'report.md') "
                       "auto-route into the right /root/Workspace/<Bucket>/ folder; pass an absolute path to write "
                       "somewhere specific. Only paths inside /root, /tmp and /mnt/workspace can be changed."_s,
                       objectSchema({{u"path"_s, text(u"File path. Bare filename auto-organizes; absolute path is honored as-is."_s)},
                                     {u"content"_s, text(u"File content"_s)}},
                                    {u"path"_s, u"content"_s})),
        toolDefinition(format, u"files_append"_s, u"Append text to a file"_s,
                       objectSchema({{u"path"_s, text(u"File path"_s)}, {u"content"_s, text(u"Text to append"_s)}},
                                    {u"path"_s, u"content"_s})),
        toolDefinition(format, u"files_delete"_s, u"Delete a file or directory"_s,
                       objectSchema({{u"path"_s, text(u"Path to delete"_s)}}, {u"path"_s})),
        toolDefinition(format, u"files_move"_s, u"Move or rename a file"_s,
                       objectSchema({{u"from"_s, text(u"Current path"_s)}, {u"to"_s, text(u"New path"_s)}},
                                    {u"from"_s, u"to"_s})),
        toolDefinition(format, u"files_mkdir"_s, u"Create a directory (with parents)"_s,
                       objectSchema({{u"path"_s, text(u"Directory path"_s)}}, {u"path"_s})),
        toolDefinition(format, u"files_search"_s, u"Search files by name or content in the Linux filesystem"_s,
                       objectSchema({{u"query"_s, text(u"Search term"_s)},
                                     {u"path"_s, text(u"Directory to search in (default: /root)"_s)},
                                     {u"name_only"_s, schemaProperty(u"boolean"_s, u"Only match filenames, not content"_s)}},
                                    {u"query"_s})),
        toolDefinition(format, u"files_info"_s, u"Get file size, permissions, owner, and modification date"_s,
                       objectSchema({{u"path"_s, text(u"File path"_s)}}, {u"path"_s})),
        toolDefinition(format, u"files_search_semantic"_s,
                       u"Vector search across the indexed /root/Workspace/ files. Use this for natural-language "
                       "questions like 'find the file where I wrote about refund policies' — prefer this over "
                       "files_search (regex) whenever the query is conceptual rather than an exact string match. "
                       "Returns top-K chunks with file paths and line ranges."_s,
                       objectSchema({{u"query"_s, text(u"Natural-language query describing what you're looking for."_s)},
                                     {u"k"_s, schemaProperty(u"integer"_s, u"Number of results to return (default 10)."_s)}},
                                    {u"query"_s})),
        toolDefinition(format, u"files_ask"_s,
                       u"Ask a question over the indexed Workspace files. Retrieves the most relevant excerpts and "
                       "synthesizes a grounded answer with source citations. Use this when the user asks 'what did I "
                       "decide about X' or similar conceptual questions about their own files."_s,
                       objectSchema({{u"query"_s, text(u"Question to answer using workspace files."_s)}}, {u"query"_s})),
    };
}

// Only write, delete and move get a readable label; other calls show their raw tool name. A
// missing or non-text argument becomes an empty string, so a label can be built from a malformed
// call before run() rejects it.
QString VMFilesApp::displayLabel(const ToolCall& call) const
{
    auto argument = [&](const QString& key) { return textMember(call.arguments, key).value_or(QString()); };
    if (call.name == "files_write"_L1)
        return u"Create file: "_s + argument(u"path"_s);
    if (call.name == "files_delete"_L1)
        return u"Delete: "_s + argument(u"path"_s);
    if (call.name == "files_move"_L1)
        return u"Move "_s + argument(u"from"_s) + u" to "_s + argument(u"to"_s);
    return call.name;
}

// Integer division drops the remainder instead of rounding: 1023 gives "1023 B", 1535 gives "1 KB"
// and 1048575 gives "1023 KB". MB is the largest unit, so 2 GiB reads "2048 MB".
QString VMFilesApp::formatSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + u" B"_s;
    if (bytes < 1048576)
        return QString::number(bytes / 1024) + u" KB"_s;
    return QString::number(bytes / 1048576) + u" MB"_s;
}

// An empty result means the change is allowed; otherwise the text gives the reason, and callers
// add "Error: " in front. Each branch of run() that changes files must ask here before it reaches
// the bridge.
QString VMFilesApp::changeRefusal(const QString& path)
{
    if (GuestPath::isBlank(path))
        return u"Empty path"_s;
    // The check runs on the resolved path, so a relative path is judged by the place it leads to
    // and not by its spelling. The refusal quotes that resolved path as well.
    const QString resolved = GuestPath::resolve(path);
    if (GuestPath::isChangeable(resolved))
        return {};
    return u"Refused: %1 is outside the folders files can be changed in (%2)"_s.arg(
        resolved, GuestPath::changeableRoots().join(u", "_s));
}

// Builds a head line such as "[1] /root/Workspace/a.md:3-9  (score 0.812)", with the similarity
// fixed at three decimals. The number is printed as given, so the caller decides where counting
// starts.
QString VMFilesApp::formatSearchHit(int number, const WorkspaceFileIndex::Hit& hit)
{
    QString line = u"[%1] %2:%3-%4  (score %5)"_s.arg(number)
                       .arg(hit.path)
                       .arg(hit.startLine)
                       .arg(hit.endLine)
                       .arg(hit.similarity, 0, 'f', 3);
    // The snippet is copied first because replace() edits in place and the hit is const. Each line
    // break gets four spaces after it, so a snippet of several lines stays indented under its head
    // line.
    if (!hit.snippet.isEmpty())
        line += u"\n    "_s + QString(hit.snippet).replace(u'\n', u"\n    "_s);
    return line;
}

// Routes only bare names. "report.md" becomes the folder for its kind plus the sanitized name,
// while "notes/report.md" contains a slash and comes back untouched. Without an organizer, or with
// auto-organizing off, a bare name is returned as it is too.
QString VMFilesApp::resolveWritePath(const QString& path) const
{
    if (path.contains(u'/') || !m_organizer || !m_organizer->autoOrganizeEnabled())
        return path;
    return m_organizer->folderPath(classifyWorkspaceKind(path)) + u'/'
        + WorkspaceOrganizer::sanitizedFileName(path);
}

// Does nothing without a VMState, so callers need no check of their own. The path is optional
// because a semantic question concerns no single file.
void VMFilesApp::setAgentState(VMAgentStatus status, const QString& task, const std::optional<QString>& path)
{
    if (m_vmState)
        m_vmState->setAgentState(VMAgentState::startedNow(status, task, m_descriptor.id, path));
}

void VMFilesApp::refreshTree()
{
    if (m_vmState)
        m_vmState->noteWorkspaceFilesChanged();
}

// Without a VMState the answer is false, and changes are carried out for real.
bool VMFilesApp::isShadowed() const
{
    return m_vmState && m_vmState->shadowMode();
}

// Does nothing when no snapshot capture is set. An absent before or after differs from an empty
// string: a delete passes no after text, whereas an empty file has an empty one.
void VMFilesApp::record(const QString& filePath, const QString& operation, const QString& toolName,
                        std::optional<QString> before, std::optional<QString> after, QHash<QString, QString> metadata)
{
    if (!m_snapshotCapture)
        return;
    EditSnapshotCapture::Edit edit;
    edit.filePath = filePath;
    edit.operation = operation;
    edit.toolName = toolName;
    edit.appID = m_descriptor.id;
    edit.before = std::move(before);
    edit.after = std::move(after);
    edit.metadata = std::move(metadata);
    m_snapshotCapture->captureEdit(edit);
}

// The cancel token is ignored, so a started call runs to its end. The call is taken by value,
// which keeps its arguments alive in the coroutine across each suspension.
QCoro::Task<ToolResultPayload> VMFilesApp::execute(ToolCall call, CancelToken /*cancel*/)
{
    try {
        auto running = run(call);
        co_return co_await running;
    } catch (const std::exception& error) {
        // Exceptions thrown in run() or in the tasks it awaits surface at the co_await above. They
        // become an error answer, for example "Error: Linux VM not ready: the workspace is not
        // available"; types not derived from std::exception still propagate.
        co_return filesAnswer(call, u"Error: "_s + QString::fromUtf8(error.what()), true);
    }
}

QCoro::Task<ToolResultPayload> VMFilesApp::run(ToolCall call)
{
    auto text = [&](const QString& key) { return textMember(call.arguments, key); };
    const QString& name = call.name;
    // The app, the bridge or the capture may be destroyed while a co_await is suspended. These
    // pointers then turn null, and being locals they can be tested without going through this.
    QPointer<VMFilesApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    QPointer<EditSnapshotCapture> capture = m_snapshotCapture;
    // Call this anew for each bridge operation instead of keeping the reference: it repeats the
    // check after earlier awaits. A throw here happens before the operation starts and reaches the
    // caller as an error answer through execute().
    auto requireBridge = [&]() -> LinuxBridge& {
        if (!bridge || !self)
            throw std::runtime_error("Linux VM not ready: the workspace is not available");
        return *bridge;
    };
    // The file's text before a change; none when it cannot be read.
    auto readBefore = [&](const QString& path) -> QCoro::Task<std::optional<QString>> {
        // With no capture nobody would use the text, so the file isn't read at all. The path comes
        // in by reference, so callers must pass a variable that lives until the returned task is
        // finished.
        if (!capture)
            co_return std::nullopt;
        co_return co_await capture->readCurrentContent(path);
    };

    if (name == "files_list"_L1) {
        // The default applies when the path is missing or not text.
        const QString folder = text(u"path"_s).value_or(u"/root"_s);
        auto listing = requireBridge().listDirectory(folder);
        const QList<VMFileNode> entries = co_await listing;
        QStringList lines;
        for (const VMFileNode& entry : entries) {
            QString line = (entry.isDirectory ? u"[dir] "_s : u"[file] "_s) + entry.name;
            // Permissions and size are optional and left out when unknown, giving for example
            // "[file] a.txt  -rw-r--r--  12 KB" or just "[dir] src".
            if (entry.permissions)
                line += u"  "_s + *entry.permissions;
            if (entry.fileSize)
                line += u"  "_s + formatSize(*entry.fileSize);
            lines.append(line);
        }
        if (self)
            refreshTree();
        co_return filesAnswer(call, lines.isEmpty() ? u"(empty directory)"_s : lines.join(u'\n'));
    }
    // Reading is not limited to the changeable folders: changeRefusal() is not consulted, and the
    // path goes to the bridge as given.
    if (name == "files_read"_L1) {
        const std::optional<QString> path = text(u"path"_s);
        if (!path)
            co_return filesAnswer(call, u"Error: Missing path"_s, true);
        setAgentState(VMAgentStatus::reading, u"Reading "_s + *path, *path);
        auto reading = requireBridge().readFile(*path);
        co_return filesAnswer(call, co_await reading);
    }
    if (name == "files_write"_L1 || name == "files_append"_L1) {
        const std::optional<QString> path = text(u"path"_s);
        const std::optional<QString> content = text(u"content"_s);
        if (!path || !content)
            co_return filesAnswer(call, u"Error: Missing path/content"_s, true);
        const bool append = name == "files_append"_L1;
        // Only writes are routed into a workspace folder; an append keeps the path it was given.
        // Routing comes before the refusal check so that the path checked is the one really
        // written.
        const QString target = append ? *path : resolveWritePath(*path);
        if (const QString refusal = changeRefusal(target); !refusal.isEmpty())
            co_return filesAnswer(call, u"Error: "_s + refusal, true);
        // Counts the text passed in, not the resulting file, so an append reports only what was
        // added.
        const qsizetype count = characterCount(*content);
        // Comes after the refusal check, so a path outside the allowed folders is reported as an
        // error in shadow mode too. It must stay ahead of the first bridge call that changes
        // something.
        if (isShadowed())
            co_return filesAnswer(call, u"Simulated (shadow mode): nothing was %1 %2"_s.arg(
                                            append ? u"appended to"_s : u"written to"_s, target));
        // Has to finish before the file is touched, since afterwards the old text is gone. The
        // same read serves both append and write.
        auto beforeTask = readBefore(target);
        const std::optional<QString> before = co_await beforeTask;
        if (append) {
            auto appending = requireBridge().appendFile(target, *content);
            co_await appending;
            std::optional<QString> after;
            // The bridge gets only the added piece, so the full new text is read back from the
            // file for the history. A write can skip this because its content is the whole file.
            if (capture) {
                auto afterTask = readBefore(target);
                after = co_await afterTask;
            }
            // The append has already happened, so the answer still reports success. It uses only
            // locals, as the members needed for the history and the log are gone with the object.
            if (!self)
                co_return filesAnswer(call, u"Appended %1 chars to %2"_s.arg(count).arg(target));
            record(GuestPath::resolve(target), u"append"_s, name, before, after);
            if (m_vmState)
                m_vmState->logActivity(VMActivityKind::fileModified, m_descriptor.id, u"Appended to "_s + target, QString());
            co_return filesAnswer(call, u"Appended %1 chars to %2"_s.arg(count).arg(target));
        }
        setAgentState(VMAgentStatus::writing, u"Writing "_s + target, target);
        auto writing = requireBridge().writeFile(target, *content);
        co_await writing;
        if (!self)
            co_return filesAnswer(call, u"Written %1 (%2 chars)"_s.arg(target).arg(count));
        // The operation depends on whether a before text exists, not on whether it has content: a
        // file read as an empty string is recorded as "write", and no text at all as "create".
        record(GuestPath::resolve(target), before ? u"write"_s : u"create"_s, name, before, *content);
        if (m_vmState)
            m_vmState->logActivity(VMActivityKind::fileCreated, m_descriptor.id, u"Created "_s + target,
                                   u"%1 chars"_s.arg(count));
        refreshTree();
        co_return filesAnswer(call, u"Written %1 (%2 chars)"_s.arg(target).arg(count));
    }
    if (name == "files_delete"_L1) {
        const std::optional<QString> path = text(u"path"_s);
        if (!path)
            co_return filesAnswer(call, u"Error: Missing path"_s, true);
        if (const QString refusal = changeRefusal(*path); !refusal.isEmpty())
            co_return filesAnswer(call, u"Error: "_s + refusal, true);
        if (isShadowed())
            co_return filesAnswer(call, u"Simulated (shadow mode): nothing was deleted at "_s + *path);
        // What the history can put back: the text of a regular text file.
        QString unrestorable;
        std::optional<QString> before;
        auto statTask = requireBridge().stat(*path);
        const LinuxFileInfo info = co_await statTask;
        // A link that points to a folder isn't counted as a folder here and goes on to the read
        // below.
        if (info.isDirectory && !info.isSymlink) {
            unrestorable = u"it is a folder"_s;
        } else {
            auto beforeTask = readBefore(*path);
            before = co_await beforeTask;
            // The order picks the most exact reason. Without a capture readBefore() also yields
            // nothing, so testing the text first would blame an unreadable file when in fact no
            // history is kept.
            if (!capture)
                unrestorable = u"no edit history is kept"_s;
            else if (!before)
                unrestorable = u"its content could not be read"_s;
            else if (filesLooksBinary(*before)) {
                unrestorable = u"it is not a text file"_s;
                // Dropped so that the history never offers decoded text whose original bytes are
                // already lost.
                before.reset();
            }
        }
        auto deleting = requireBridge().deleteItem(*path);
        co_await deleting;
        if (!self)
            co_return filesAnswer(call, u"Deleted "_s + *path);
        QHash<QString, QString> metadata;
        // The reason reaches three places: this metadata entry, the activity log and the answer.
        // An empty reason means the text was captured, and the key is then left out.
        if (!unrestorable.isEmpty())
            metadata.insert(u"notRestorable"_s, unrestorable);
        record(GuestPath::resolve(*path), u"delete"_s, name, before, std::nullopt, metadata);
        if (m_vmState)
            m_vmState->logActivity(VMActivityKind::fileDeleted, m_descriptor.id, u"Deleted "_s + *path,
                                   unrestorable.isEmpty() ? QString() : u"cannot be restored: "_s + unrestorable);
        refreshTree();
        if (!unrestorable.isEmpty())
            co_return filesAnswer(call, u"Deleted %1 (it cannot be restored from the history: %2)"_s.arg(*path, unrestorable));
        co_return filesAnswer(call, u"Deleted "_s + *path);
    }
    if (name == "files_move"_L1) {
        const std::optional<QString> from = text(u"from"_s);
        const std::optional<QString> to = text(u"to"_s);
        if (!from || !to)
            co_return filesAnswer(call, u"Error: Missing from/to"_s, true);
        // Both ends are changed by a move, as the source disappears and the target appears, so
        // both must lie in the changeable folders. The first refusal ends the call before anything
        // is moved.
        for (const QString& path : {*from, *to}) {
            if (const QString refusal = changeRefusal(path); !refusal.isEmpty())
                co_return filesAnswer(call, u"Error: "_s + refusal, true);
        }
        if (isShadowed())
            co_return filesAnswer(call, u"Simulated (shadow mode): nothing was moved from %1 to %2"_s.arg(*from, *to));
        auto beforeTask = readBefore(*from);
        std::optional<QString> before = co_await beforeTask;
        // Unlike a delete, a move goes on without a note when the content isn't text; the record
        // then simply carries no text.
        if (before && filesLooksBinary(*before))
            before.reset();
        auto moving = requireBridge().moveItem(*from, *to);
        co_await moving;
        if (!self)
            co_return filesAnswer(call, u"Moved "_s + *from + u" -> "_s + *to);
        // The record is filed under the old path, with the new one in the metadata. The same text
        // serves as before and after because a move leaves the content unchanged.
        record(GuestPath::resolve(*from), u"move"_s, name, before, before, {{u"newPath"_s, GuestPath::resolve(*to)}});
        refreshTree();
        co_return filesAnswer(call, u"Moved "_s + *from + u" -> "_s + *to);
    }
    if (name == "files_mkdir"_L1) {
        const std::optional<QString> path = text(u"path"_s);
        if (!path)
            co_return filesAnswer(call, u"Error: Missing path"_s, true);
        if (const QString refusal = changeRefusal(*path); !refusal.isEmpty())
            co_return filesAnswer(call, u"Error: "_s + refusal, true);
        if (isShadowed())
            co_return filesAnswer(call, u"Simulated (shadow mode): no directory was created at "_s + *path);
        auto making = requireBridge().makeDirectory(*path);
        co_await making;
        // A new directory only refreshes the tree; it leaves no edit record and no activity entry.
        if (self)
            refreshTree();
        co_return filesAnswer(call, u"Created directory "_s + *path);
    }
    if (name == "files_search"_L1) {
        const std::optional<QString> query = text(u"query"_s);
        if (!query)
            co_return filesAnswer(call, u"Error: Missing query"_s, true);
        const auto flag = call.arguments.constFind(u"name_only"_s);
        // A missing flag, or one that isn't a boolean, counts as false, so names and contents are
        // both searched.
        const bool nameOnly = flag != call.arguments.constEnd() && flag->boolValue().value_or(false);
        // The path is passed on as an optional, which leaves the choice of a default folder to the
        // bridge.
        auto searching = requireBridge().search(*query, text(u"path"_s), nameOnly);
        const QList<LinuxBridge::SearchHit> hits = co_await searching;
        QStringList lines;
        for (const LinuxBridge::SearchHit& hit : hits)
            lines.append(hit.path + u": "_s + hit.detail);
        co_return filesAnswer(call, lines.isEmpty() ? u"No results."_s : lines.join(u'\n'));
    }
    if (name == "files_info"_L1) {
        const std::optional<QString> path = text(u"path"_s);
        if (!path)
            co_return filesAnswer(call, u"Error: Missing path"_s, true);
        auto statTask = requireBridge().stat(*path);
        const LinuxFileInfo info = co_await statTask;
        // The " +0000" suffix is fixed text and holds only because of toUTC(). A file changed at
        // 14:30 in a UTC+2 zone shows 12:30:00 +0000.
        const QString modified = info.modifiedAt
            ? info.modifiedAt->toUTC().toString(u"yyyy-MM-dd HH:mm:ss"_s) + u" +0000"_s
            : u"unknown"_s;
        // The directory flag is tested first, so an item flagged as both directory and symlink
        // prints as "directory".
        co_return filesAnswer(call, QStringList{u"Path: "_s + info.path, u"Size: "_s + formatSize(info.size),
                                                u"Permissions: "_s + info.permissions,
                                                u"Owner: "_s + info.owner + u':' + info.group, u"Modified: "_s + modified,
                                                u"Type: "_s + (info.isDirectory ? u"directory"_s
                                                                                : info.isSymlink ? u"symlink"_s : u"file"_s)}
                                        .join(u'\n'));
    }
    if (name == "files_search_semantic"_L1 || name == "files_ask"_L1) {
        const std::optional<QString> query = text(u"query"_s);
        if (!query)
            co_return filesAnswer(call, u"Error: Missing query"_s, true);
        // The local shared pointer keeps the index alive through the awaits below, even if the
        // member is replaced meanwhile. Neither semantic tool needs the bridge, so both can answer
        // while it is unavailable.
        const std::shared_ptr<WorkspaceFileIndex> index = m_fileIndex;
        if (!index)
            co_return filesAnswer(call, kFilesNoIndex, true);
        if (name == "files_ask"_L1) {
            setAgentState(VMAgentStatus::searching, u"Searching workspace for: "_s + *query, std::nullopt);
            auto asking = index->ask(*query, 5);
            co_return filesAnswer(call, co_await asking);
        }
        int count = 10;
        // A k that is missing or not a number leaves the default of 10 in place.
        if (const auto k = call.arguments.constFind(u"k"_s); k != call.arguments.constEnd() && k->kind() == ToolValue::Kind::number) {
            // The fraction is cut off first, then the value is limited to 1 to 1000: 7.9 gives 7,
            // 0 gives 1 and 5000 gives 1000. NaN and infinity keep the default, and limiting
            // before the cast matters because converting an out-of-range double to int is
            // undefined.
            const double value = std::trunc(k->numberPayload());
            if (std::isfinite(value))
                count = int(std::clamp(value, 1.0, 1000.0));
        }
        auto searching = index->search(*query, count);
        const QList<WorkspaceFileIndex::Hit> hits = co_await searching;
        QStringList parts;
        // Hits are numbered from 1 in the order the index returned them.
        for (int i = 0; i < hits.size(); ++i)
            parts.append(formatSearchHit(i + 1, hits.at(i)));
        co_return filesAnswer(call, parts.isEmpty() ? u"No semantic matches in /root/Workspace/."_s : parts.join(u"\n\n"_s));
    }
    // Reached when no branch matched the name; it answers with an error instead of throwing.
    co_return filesAnswer(call, u"Error: Unknown files tool"_s, true);
}
