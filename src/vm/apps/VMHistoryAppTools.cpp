// The history_* tools of the history app.

#include "vm/apps/VMHistoryApp.h"

#include "core/RedactedPreview.h"
#include "vm/desktop/VMState.h"

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Each answer of execute is built here, which ties it to its call by the call's id.
ToolResultPayload historyAnswer(const ToolCall& call, QString content, bool isError = false)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

QString historyTime(const EditSnapshot& snapshot)
{
    // Local time without a date, for the one-line entries; the full record of history_snapshot
    // gives date and time in UTC instead.
    return snapshot.timestamp.toLocalTime().toString(u"HH:mm:ss"_s);
}

// The first 2000 characters of a side, with its heading.
QString historyContentBlock(const QString& heading, const QString& content)
{
    // The heading gives the full length even when the text is cut: a side of 2500 characters is
    // announced as 2500 and followed by its first 2000 and the truncation mark. One of exactly
    // 2000 is shown whole, without the mark.
    QString block = u"\n\n--- "_s + heading + u" ("_s + QString::number(content.size()) + u" chars) ---\n"_s
        + RedactedPreview::left(content, VMHistoryApp::kShownContentLimit);
    if (content.size() > VMHistoryApp::kShownContentLimit)
        block += u"\n... (truncated)"_s;
    return block;
}

}  // namespace

QStringList VMHistoryApp::providedToolNames() const
{
    // These names must match those in toolDefinitions and the comparisons in execute; one listed
    // here but not handled there is answered as an unknown tool.
    return {u"history_timeline"_s, u"history_file"_s,   u"history_diff"_s,
            u"history_revert"_s,   u"history_search"_s, u"history_snapshot"_s};
}

QList<QJsonObject> VMHistoryApp::toolDefinitions(ToolDefinitionFormat format) const
{
    // The braced list that ends a schema names the required arguments. The others are optional,
    // and the defaults their descriptions promise come from toolLimit and from the fallback to
    // "before" in execute, so both places must change together.
    auto text = [](const QString& description) { return schemaProperty(u"string"_s, description); };
    auto integer = [](const QString& description) { return schemaProperty(u"integer"_s, description); };
    return {
        toolDefinition(format, u"history_timeline"_s,
                       u"Get the global edit timeline showing all file changes the agent has made"_s,
                       objectSchema({{u"limit"_s, integer(u"Max entries to return (default: 50)"_s)}})),
        toolDefinition(format, u"history_file"_s, u"Get the edit history for a specific file path"_s,
                       objectSchema({{u"path"_s, text(u"File path to query"_s)},
                                     {u"limit"_s, integer(u"Max entries (default: 50)"_s)}},
                                    {u"path"_s})),
        toolDefinition(format, u"history_diff"_s, u"Show the unified diff for a specific edit snapshot"_s,
                       objectSchema({{u"snapshot_id"_s, text(u"Snapshot ID"_s)}}, {u"snapshot_id"_s})),
        toolDefinition(format, u"history_revert"_s,
                       u"Revert a file to its state before or after a specific edit snapshot"_s,
                       objectSchema({{u"snapshot_id"_s, text(u"Snapshot ID to revert to"_s)},
                                     {u"to"_s, text(u"'before' or 'after' — which state to restore (default: before)"_s)}},
                                    {u"snapshot_id"_s})),
        toolDefinition(format, u"history_search"_s, u"Search edit snapshots by file path, tool name, or operation"_s,
                       objectSchema({{u"query"_s, text(u"Search term"_s)},
                                     {u"limit"_s, integer(u"Max results (default: 50)"_s)}},
                                    {u"query"_s})),
        toolDefinition(format, u"history_snapshot"_s,
                       u"Get full details of a specific edit snapshot including content"_s,
                       objectSchema({{u"snapshot_id"_s, text(u"Snapshot ID"_s)}}, {u"snapshot_id"_s})),
    };
}

QString VMHistoryApp::displayLabel(const ToolCall& call) const
{
    // Tools without a friendlier label show their plain name. A history_file call without a path
    // reads "View history for file".
    if (call.name == "history_timeline"_L1)
        return u"View edit timeline"_s;
    if (call.name == "history_file"_L1)
        return u"View history for "_s + textMember(call.arguments, u"path"_s).value_or(u"file"_s);
    if (call.name == "history_revert"_L1)
        return u"Revert file to previous state"_s;
    return call.name;
}

// Finds the snapshots the call would touch, asks the restorer of each how far that use reaches,
// and joins the distinct answers. It returns a plain value and cannot wait, so it reads the store
// directly, unlike execute, which queues its reads. Snapshots without a restorer add nothing.
std::optional<QString> VMHistoryApp::reachPastWorkspace(const ToolCall& call) const
{
    if (!m_store)
        return std::nullopt;
    using Use = EditSnapshotRestorer::SnapshotUse;
    // A name that is none of the three snapshot tools counts as listing; for one that is no
    // history tool at all, listedSnapshots returns nothing and so no reach is reported.
    const Use use = call.name == "history_revert"_L1 ? Use::restoring
        : call.name == "history_diff"_L1 || call.name == "history_snapshot"_L1 ? Use::showing
                                                                                 : Use::listing;
    QList<EditSnapshot> snapshots;
    if (use == Use::listing) {
        snapshots = listedSnapshots(*m_store, call);
    } else {
        const std::optional<QString> id = textMember(call.arguments, u"snapshot_id"_s);
        // A missing or unknown id leaves the list empty and so reports no reach; execute answers
        // such a call with an error of its own.
        if (std::optional<EditSnapshot> snapshot = id ? m_store->snapshot(*id) : std::nullopt)
            snapshots.append(std::move(*snapshot));
    }
    QStringList reaches;
    for (const EditSnapshot& snapshot : std::as_const(snapshots)) {
        const std::shared_ptr<EditSnapshotRestorer> restorer = restorerFor(snapshot);
        const std::optional<QString> reach = restorer ? restorer->reachOfSnapshot(snapshot, use) : std::nullopt;
        // Many rows may share one reach, so it is named once: answers A, A and B become "A; B".
        if (reach && !reaches.contains(*reach))
            reaches.append(*reach);
    }
    if (reaches.isEmpty())
        return std::nullopt;
    return reaches.join(u"; "_s);
}

// Chooses the entries both for the reach check and for the answer, so the two apply the same limit
// and the same arguments. Being static, it can run in a queued read without touching the app.
QList<EditSnapshot> VMHistoryApp::listedSnapshots(const EditSnapshotStore& store, const ToolCall& call)
{
    const int limit = toolLimit(call);
    // A limit of 0 is answered here and never passed to the store.
    if (limit <= 0)
        return {};
    if (call.name == "history_timeline"_L1)
        return store.snapshots(std::nullopt, limit);
    if (call.name == "history_file"_L1) {
        const std::optional<QString> path = textMember(call.arguments, u"path"_s);
        return path ? store.history(*path, limit) : QList<EditSnapshot>();
    }
    if (call.name == "history_search"_L1) {
        const std::optional<QString> query = textMember(call.arguments, u"query"_s);
        return query ? store.search(*query, limit) : QList<EditSnapshot>();
    }
    return {};
}

QCoro::Task<QList<EditSnapshot>> VMHistoryApp::listedSnapshotsQueued(ToolCall call) const
{
    // This copy keeps the store alive until the read has ended, even if the app goes away
    // meanwhile. The lambda holds its own copy of the call, and nothing after the wait uses a
    // member.
    const std::shared_ptr<EditSnapshotStore> store = m_store;
    if (!store)
        co_return QList<EditSnapshot>();
    auto reading = store->readQueued([store = store.get(), call] { return listedSnapshots(*store, call); });
    QList<EditSnapshot> listed = co_await reading;
    co_return listed;
}

QCoro::Task<std::optional<EditSnapshot>> VMHistoryApp::snapshotQueued(QString id) const
{
    // Held for the length of the read, as in listedSnapshotsQueued. An unavailable store and an
    // unknown id both come back as no value.
    const std::shared_ptr<EditSnapshotStore> store = m_store;
    if (!store)
        co_return std::nullopt;
    auto reading = store->readQueued([store = store.get(), id] { return store->snapshot(id); });
    std::optional<EditSnapshot> found = co_await reading;
    co_return found;
}

int VMHistoryApp::toolLimit(const ToolCall& call)
{
    const auto it = call.arguments.constFind(u"limit"_s);
    // Only a real number counts: a limit sent as the text "20" is treated like a missing one and
    // gives 50.
    if (it == call.arguments.constEnd() || it->kind() != ToolValue::Kind::number)
        return kDefaultToolLimit;
    // Truncated and bounded while still a double, because converting an out-of-range double to int
    // is undefined. So 12.9 gives 12, -3 gives 0, and 9999 or infinity gives 500.
    const double value = std::trunc(it->numberPayload());
    // NaN has no place in the order that clamp relies on, so it has to be caught first.
    if (std::isnan(value))
        return kDefaultToolLimit;
    // A negative limit would mean "all" to the store: never more than the
    // list itself holds.
    return int(std::clamp(value, 0.0, double(kListLimit)));
}

QCoro::Task<ToolResultPayload> VMHistoryApp::execute(ToolCall call, CancelToken /*cancel*/)
{
    if (!m_store)
        co_return historyAnswer(call, u"Error: History is unavailable because the snapshot database could not be initialized."_s,
                                true);
    // The reference stays valid across the waits because the call is a by-value parameter and
    // lives in the coroutine's frame.
    const QString& name = call.name;
    if (name == "history_timeline"_L1) {
        auto listing = listedSnapshotsQueued(call);
        const QList<EditSnapshot> list = co_await listing;
        if (list.isEmpty())
            co_return historyAnswer(call, u"No edit history yet."_s);
        QStringList lines;
        // An entry reads like "[14:05:09] EDIT /src/a.txt via some_tool (id: 7)". The id is what
        // the diff, revert and snapshot tools take as snapshot_id.
        for (const EditSnapshot& snapshot : list)
            lines.append(u"["_s + historyTime(snapshot) + u"] "_s + snapshot.operation.toUpper() + u' ' + snapshot.filePath
                         + u" via "_s + snapshot.toolName + u" (id: "_s + snapshot.id + u')');
        co_return historyAnswer(call, u"Edit Timeline (%1 entries):\n"_s.arg(list.size()) + lines.join(u'\n'));
    }
    if (name == "history_file"_L1) {
        const std::optional<QString> path = textMember(call.arguments, u"path"_s);
        // Tested here because listedSnapshots returns an empty list for a missing path, which
        // would then read as a file without history.
        if (!path)
            co_return historyAnswer(call, u"Error: Missing path"_s, true);
        auto listing = listedSnapshotsQueued(call);
        const QList<EditSnapshot> list = co_await listing;
        if (list.isEmpty())
            co_return historyAnswer(call, u"No edit history for "_s + *path + u'.');
        QStringList lines;
        // The path is left out of the entries, as the heading already names it.
        for (const EditSnapshot& snapshot : list)
            lines.append(u"["_s + historyTime(snapshot) + u"] "_s + snapshot.operation + u" via "_s + snapshot.toolName
                         + u" (id: "_s + snapshot.id + u')');
        co_return historyAnswer(call, u"History for %1 (%2 entries):\n"_s.arg(*path).arg(list.size()) + lines.join(u'\n'));
    }
    if (name == "history_search"_L1) {
        const std::optional<QString> query = textMember(call.arguments, u"query"_s);
        // As with the path, a missing query must be told apart from a search that found nothing.
        if (!query)
            co_return historyAnswer(call, u"Error: Missing query"_s, true);
        auto listing = listedSnapshotsQueued(call);
        const QList<EditSnapshot> list = co_await listing;
        if (list.isEmpty())
            co_return historyAnswer(call, u"No results for '"_s + *query + u"'."_s);
        QStringList lines;
        for (const EditSnapshot& snapshot : list)
            lines.append(u"["_s + historyTime(snapshot) + u"] "_s + snapshot.operation + u' ' + snapshot.filePath + u" via "_s
                         + snapshot.toolName + u" (id: "_s + snapshot.id + u')');
        co_return historyAnswer(call, u"Search results (%1):\n"_s.arg(list.size()) + lines.join(u'\n'));
    }
    // Unknown names are turned away before the id is looked at, so what follows can rely on being
    // one of the three tools that need a snapshot_id.
    if (name != "history_diff"_L1 && name != "history_revert"_L1 && name != "history_snapshot"_L1)
        co_return historyAnswer(call, u"Error: Unknown history tool"_s, true);

    const std::optional<QString> id = textMember(call.arguments, u"snapshot_id"_s);
    if (!id)
        co_return historyAnswer(call, u"Error: Missing snapshot_id"_s, true);
    QPointer<VMHistoryApp> self(this);
    auto finding = snapshotQueued(*id);
    const std::optional<EditSnapshot> snapshot = co_await finding;
    // The revert below uses the app's members, and the app may have been destroyed during the
    // read. The listing tools above need no such check, since they use only locals after their
    // wait.
    if (!self)
        co_return historyAnswer(call, u"Error: History is unavailable."_s, true);
    if (!snapshot)
        co_return historyAnswer(call, u"Error: Snapshot not found."_s, true);

    if (name == "history_diff"_L1)
        co_return historyAnswer(call, snapshot->unifiedDiff());
    if (name == "history_snapshot"_L1) {
        QString text = QStringList{u"Snapshot: "_s + snapshot->id,
                                   u"File: "_s + snapshot->filePath,
                                   u"Operation: "_s + snapshot->operation,
                                   u"Tool: "_s + snapshot->toolName,
                                   u"App: "_s + snapshot->appID,
                                   u"Time: "_s + snapshot->timestamp.toUTC().toString(u"yyyy-MM-dd HH:mm:ss"_s) + u" +0000"_s,
                                   u"Sequence: "_s + QString::number(snapshot->sequenceNum)}
                           .join(u'\n');
        // A side that was not recorded is left out altogether, while a recorded empty text still
        // gets its block, headed "(0 chars)".
        if (snapshot->contentBefore)
            text += historyContentBlock(u"Content Before"_s, *snapshot->contentBefore);
        if (snapshot->contentAfter)
            text += historyContentBlock(u"Content After"_s, *snapshot->contentAfter);
        co_return historyAnswer(call, text);
    }

    // history_revert
    const QString side = textMember(call.arguments, u"to"_s).value_or(u"before"_s).trimmed().toLower();
    // The side was trimmed and lowercased first, so " After " is accepted, and a missing one means
    // before. Other words are refused instead of falling back to a side the caller did not name.
    if (side != "before"_L1 && side != "after"_L1)
        co_return historyAnswer(call, u"Error: 'to' must be 'before' or 'after'"_s, true);
    const bool toBefore = side == "before"_L1;
    // Answered here as a normal result; left to revertToSnapshot, shadow mode would throw and come
    // back to the agent as an error.
    if (m_vmState && m_vmState->shadowMode())
        co_return historyAnswer(call, u"Simulated (shadow mode): %1 was not reverted to state %2 snapshot %3"_s.arg(
                                          snapshot->filePath, side, *id));
    try {
        // byPerson keeps its default of false, so the revert is recorded as the agent's and not as
        // the person's.
        auto reverting = revertToSnapshot(*snapshot, toBefore);
        co_await reverting;
    } catch (const std::exception& error) {
        // The reason thrown becomes the text of an error answer, so a refused or failed revert
        // reaches the agent as a tool result and does not end the coroutine with an exception.
        co_return historyAnswer(call, u"Error: "_s + QString::fromUtf8(error.what()), true);
    }
    co_return historyAnswer(call, u"Reverted "_s + snapshot->filePath + u" to state "_s + side + u" snapshot "_s + *id);
}
