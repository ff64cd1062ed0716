/*
 * Tracks the changes of each conversation as an active session plus a table of records keyed by
 * cleaned path, so a lookup goes from conversation to session to record. Guest paths pass through
 * workspacePath first, and its result is the key. Writes and deletes create the session on demand,
 * replace the path's record and then call store, which signals the change and rewrites the whole
 * state file. Neither the shared files nor the branch copies are touched here: callers receive
 * paths and do the reading and writing. Discarding or merging ends a session and removes its
 * table.
 */
#include "branching/BranchTrackerService.h"

#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/UuidText.h"

#include <QJsonArray>

#include <stdexcept>

using namespace Qt::StringLiterals;

// The saved sessions are read at once, so the first lookup already finds the copies of an earlier
// run. Loading emits no changed(), as nothing can be connected yet.
BranchTrackerService::BranchTrackerService(QString stateFile, QObject* parent)
    : BranchTracker(parent), m_stateFile(std::move(stateFile))
{
    load();
}

// Lookups and recordWrittenContent take no conversation of their own and go by this value.
// redirectWrite and recordDelete fall back to it when they are called without an ID.
void BranchTrackerService::setCurrentConversation(std::optional<QUuid> conversationID)
{
    m_currentConversation = std::move(conversationID);
}

// Works on the text alone. "/mnt/workspace/a/../b.txt" becomes "/mnt/workspace/b.txt", while
// "/mnt/workspace/../x" shrinks to the two parts "mnt" and "x" and gives none.
std::optional<QString> BranchTrackerService::workspacePath(const QString& guestPath)
{
    if (!guestPath.startsWith(u'/'))
        return std::nullopt;
    QStringList parts;
    for (const QString& part : guestPath.split(u'/', Qt::SkipEmptyParts)) {
        if (part == u"."_s)
            continue;
        if (part == u".."_s) {
            // A ".." with nothing left to remove would climb above the root. It is refused here,
            // before removeLast is called on an empty list.
            if (parts.isEmpty())
                return std::nullopt;
            parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    // "/mnt/workspace" itself is no file in a shared folder.
    if (parts.size() < 3 || parts.at(0) != u"mnt"_s || parts.at(1) != u"workspace"_s)
        return std::nullopt;
    return u'/' + parts.join(u'/');
}

// Expects a path already cleaned by workspacePath, because the prefix is cut off by length without
// being compared: "/mnt/workspace/docs/a.txt" loses 15 characters and leaves "docs/a.txt".
QString BranchTrackerService::branchPathOf(const QUuid& sessionID, const QString& workspacePath)
{
    return QLatin1String(kBranchRoot) + uuidText(sessionID) + u'/'
           + workspacePath.mid(qsizetype(qstrlen(kWorkspaceRoot)));
}

// Two empty optionals compare equal, so changes made outside any conversation share one session of
// their own. Merged and discarded sessions are passed over, which lets a conversation start afresh
// after either.
BranchSession* BranchTrackerService::sessionOf(const std::optional<QUuid>& conversationID)
{
    for (BranchSession& session : m_sessions) {
        if (session.status == BranchSession::Status::active && session.conversationID == conversationID)
            return &session;
    }
    return nullptr;
}

const BranchSession* BranchTrackerService::sessionOf(const std::optional<QUuid>& conversationID) const
{
    return const_cast<BranchTrackerService*>(this)->sessionOf(conversationID);
}

std::optional<BranchSession> BranchTrackerService::activeSession(const std::optional<QUuid>& conversationID) const
{
    const BranchSession* session = sessionOf(conversationID);
    return session ? std::optional(*session) : std::nullopt;
}

QList<BranchFile> BranchTrackerService::files(const QUuid& sessionID) const
{
    return m_files.value(sessionID).values();
}

// None means no session yet, a path outside the shared folders, or a path the session has not
// changed. No session is created by asking.
std::optional<BranchFile> BranchTrackerService::file(const QString& guestPath) const
{
    const BranchSession* session = sessionOf(m_currentConversation);
    const std::optional<QString> path = workspacePath(guestPath);
    if (!session || !path)
        return std::nullopt;
    // The local table keeps the iterator valid until the record has been copied out; a call on the
    // temporary itself would leave it dangling.
    const QHash<QString, BranchFile> files = m_files.value(session->id);
    const auto found = files.constFind(*path);
    return found == files.constEnd() ? std::nullopt : std::optional(*found);
}

// The reference points into m_sessions and holds only until the next append, so callers copy the
// ID or finish with it first. A new session is not saved here; the caller has to call store().
BranchSession& BranchTrackerService::ensureSessionRecord(const std::optional<QUuid>& conversationID)
{
    if (BranchSession* session = sessionOf(conversationID))
        return *session;
    BranchSession session{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), BranchSession::Status::active,
                          conversationID, std::nullopt};
    m_sessions.append(session);
    qCInfo(lcVm, "Branch session started: %s", qUtf8Printable(uuidText(session.id)));
    return m_sessions.last();
}

BranchSession BranchTrackerService::ensureSession(const std::optional<QUuid>& conversationID,
                                                  const std::optional<QString>& description)
{
    // Has to be asked before the record is ensured, since afterwards a session exists either way.
    // An existing session keeps its description and nothing is written.
    const bool existed = sessionOf(conversationID) != nullptr;
    BranchSession& session = ensureSessionRecord(conversationID);
    if (!existed) {
        session.description = description;
        store();
    }
    return session;
}

// A recorded delete also answers none, just like an untouched path. A reader must ask
// isDeletedOnBranch as well to tell the two apart.
std::optional<QString> BranchTrackerService::branchCopyPath(const QString& guestPath) const
{
    const std::optional<BranchFile> record = file(guestPath);
    if (!record || record->operation == BranchFile::Operation::deleted)
        return std::nullopt;
    return record->branchPath;
}

bool BranchTrackerService::isDeletedOnBranch(const QString& guestPath) const
{
    const std::optional<BranchFile> record = file(guestPath);
    return record && record->operation == BranchFile::Operation::deleted;
}

QCoro::Task<QString> BranchTrackerService::redirectWrite(QString guestPath, std::optional<QString> contentBefore,
                                                         std::optional<QUuid> conversationID)
{
    const std::optional<QString> path = workspacePath(guestPath);
    if (!path)
        throw std::invalid_argument(
            (u"Refused to branch "_s + guestPath + u": the path leaves the shared folders"_s).toStdString());
    const std::optional<QUuid> owner = conversationID ? conversationID : m_currentConversation;
    // Only the ID is kept, not the reference into the session list.
    const QUuid sessionID = ensureSessionRecord(owner).id;
    QHash<QString, BranchFile>& files = m_files[sessionID];
    const auto previous = files.constFind(*path);
    // Each write makes a new record with a fresh ID and a pending review, so an earlier verdict
    // does not carry over to new content. The content after the change stays empty until
    // recordWrittenContent supplies it.
    BranchFile record{QUuid::createUuid(), sessionID, *path, branchPathOf(sessionID, *path),
                      contentBefore ? BranchFile::Operation::modified : BranchFile::Operation::created,
                      contentBefore, std::nullopt, BranchFile::ReviewStatus::pending,
                      QDateTime::currentDateTimeUtc(), std::nullopt};
    if (previous != files.constEnd()) {
        // The first change's "before" stays; a write after a delete brings
        // the file back as created or modified, by what was there first.
        record.contentBefore = previous->contentBefore;
        // A file created on the branch, deleted and written again has no "before" and is created
        // once more; one that existed in the shared folder comes back as modified. Without a
        // delete in between, a created file stays created however often it is written.
        record.operation = previous->operation == BranchFile::Operation::deleted
                               ? (previous->contentBefore ? BranchFile::Operation::modified : BranchFile::Operation::created)
                               : previous->operation;
        // After a merge the copy may lie in the fork's folder. Working the path out anew from this
        // session would point away from it.
        record.branchPath = previous->branchPath;
    }
    files.insert(*path, record);
    qCInfo(lcVm, "Branch write: %s \u2192 %s", qUtf8Printable(*path), qUtf8Printable(record.branchPath));
    store();
    const QString branchPath = record.branchPath;
    co_return branchPath;
}

// Comes after redirectWrite, which makes the record filled in here. Without a session or record
// for the path the call does nothing.
void BranchTrackerService::recordWrittenContent(const QString& guestPath, const QString& content)
{
    const BranchSession* session = sessionOf(m_currentConversation);
    const std::optional<QString> path = workspacePath(guestPath);
    if (!session || !path)
        return;
    QHash<QString, BranchFile>& files = m_files[session->id];
    const auto found = files.find(*path);
    if (found == files.end())
        return;
    found->contentAfter = content;
    store();
}

void BranchTrackerService::recordDelete(const QString& guestPath, std::optional<QString> contentBefore,
                                        std::optional<QUuid> conversationID)
{
    const std::optional<QString> path = workspacePath(guestPath);
    if (!path) {
        qCWarning(lcVm, "Branch delete refused: %s leaves the shared folders", qUtf8Printable(guestPath));
        return;
    }
    const std::optional<QUuid> owner = conversationID ? conversationID : m_currentConversation;
    const QUuid sessionID = ensureSessionRecord(owner).id;
    QHash<QString, BranchFile>& files = m_files[sessionID];
    const auto previous = files.constFind(*path);
    // What the shared copy held before the branch first touched the path.
    if (previous != files.constEnd())
        contentBefore = previous->contentBefore;
    // Replaces any earlier write of the path, so branchCopyPath stops offering its copy.
    files.insert(*path, BranchFile{QUuid::createUuid(), sessionID, *path, branchPathOf(sessionID, *path),
                                   BranchFile::Operation::deleted, contentBefore, std::nullopt,
                                   BranchFile::ReviewStatus::pending, QDateTime::currentDateTimeUtc(), std::nullopt});
    qCInfo(lcVm, "Branch delete (recorded): %s", qUtf8Printable(*path));
    store();
}

// Goes through the whole list instead of stopping at the first match, so each active session of
// the conversation is ended and its folder reported. With none, nothing is saved and the list is
// empty.
QStringList BranchTrackerService::discardConversation(const QUuid& conversationID)
{
    QStringList folders;
    for (BranchSession& session : m_sessions) {
        if (session.status != BranchSession::Status::active || session.conversationID != conversationID)
            continue;
        session.status = BranchSession::Status::discarded;
        m_files.remove(session.id);
        folders.append(QLatin1String(kBranchRoot) + uuidText(session.id));
    }
    if (!folders.isEmpty())
        store();
    return folders;
}

void BranchTrackerService::mergeConversation(const QUuid& forkID, const QUuid& parentID)
{
    BranchSession* fork = sessionOf(forkID);
    if (!fork)
        return;
    // Copied out because ensureSessionRecord may append to m_sessions and move its elements, after
    // which the fork pointer is no longer valid.
    const QUuid forkSession = fork->id;
    fork->status = BranchSession::Status::merged;
    // Taking the table out also keeps it from being saved, as store writes the records of each
    // table in m_files.
    const QHash<QString, BranchFile> changes = m_files.take(forkSession);
    const QUuid parentSession = ensureSessionRecord(parentID).id;
    QHash<QString, BranchFile>& parentFiles = m_files[parentSession];
    for (BranchFile change : changes) {
        // The copy stays where the fork wrote it; the parent's first
        // "before" is still what the shared folder held.
        if (const auto own = parentFiles.constFind(change.originalPath); own != parentFiles.constEnd())
            change.contentBefore = own->contentBefore;
        change.sessionID = parentSession;
        parentFiles.insert(change.originalPath, change);
    }
    store();
}

// Listeners are told even when everything is kept in memory only. A failed save is logged and the
// state in memory stands.
void BranchTrackerService::store()
{
    emit changed();
    if (m_stateFile.isEmpty())
        return;
    QJsonArray sessions;
    for (const BranchSession& session : m_sessions) {
        // Finished sessions hold nothing a read could need.
        if (session.status == BranchSession::Status::active)
            sessions.append(session.toJson());
    }
    // No filter by status is needed here: discarding and merging have already removed the tables
    // of finished sessions.
    QJsonArray files;
    for (const QHash<QString, BranchFile>& session : std::as_const(m_files)) {
        for (const BranchFile& file : session)
            files.append(file.toJson());
    }
    QString error;
    if (!writeJsonFile(m_stateFile, QJsonObject{{u"sessions"_s, sessions}, {u"files"_s, files}}, &error))
        qCWarning(lcVm, "Branch sessions not saved: %s", qUtf8Printable(error));
}

void BranchTrackerService::load()
{
    if (m_stateFile.isEmpty())
        return;
    const JsonReadResult read = readJsonFile(m_stateFile);
    if (read.status == JsonReadResult::Status::missing)
        return;
    if (read.status != JsonReadResult::Status::ok || !read.value.isObject()) {
        qCWarning(lcVm, "Branch sessions unreadable, starting without them: %s", qUtf8Printable(m_stateFile));
        return;
    }
    const QJsonObject root = read.value.toObject();
    // Sessions come before files, because a file record is accepted only if its session was
    // loaded. An entry that does not decode is skipped without losing the others.
    for (const QJsonValue& value : root.value(u"sessions"_s).toArray()) {
        try {
            m_sessions.append(BranchSession::fromJson(value));
        } catch (const JsonDecodeError& error) {
            qCWarning(lcVm, "Skipped a branch session that does not decode: %s", error.what());
        }
    }
    for (const QJsonValue& value : root.value(u"files"_s).toArray()) {
        try {
            BranchFile file = BranchFile::fromJson(value);
            const bool known = std::any_of(m_sessions.cbegin(), m_sessions.cend(),
                                           [&](const BranchSession& s) { return s.id == file.sessionID; });
            // Only records whose paths still check out come back: a merged
            // fork's copy keeps its own session's folder.
            const QString tail = file.originalPath.mid(qsizetype(qstrlen(kWorkspaceRoot)));
            // For the tail "a/b.txt" the branch path splits into "", "root", ".branches", the
            // session folder, "a" and "b.txt": six parts, matching 4 + 1 + 1. Any extra folder in
            // between changes the count.
            const QStringList branchParts = file.branchPath.split(u'/');
            const bool plainBranchPath = file.branchPath.startsWith(QLatin1String(kBranchRoot))
                                         && file.branchPath.endsWith(u'/' + tail) && !branchParts.contains(u".."_s)
                                         && !branchParts.contains(u"."_s)
                                         && branchParts.size() == 4 + tail.count(u'/') + 1;
            // The original path must already be in its cleaned form, since lookups use that form
            // as the key and would miss any other spelling.
            if (known && workspacePath(file.originalPath) == file.originalPath && plainBranchPath)
                m_files[file.sessionID].insert(file.originalPath, file);
        } catch (const JsonDecodeError& error) {
            qCWarning(lcVm, "Skipped a branch record that does not decode: %s", error.what());
        }
    }
}
