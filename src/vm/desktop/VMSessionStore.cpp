/*
 * Keeps sessions as JSON files and decides which of them stay on disk. A save strips the clipboard
 * text from a copy, checks the disk floor, writes the file and only then prunes older ones, so a
 * failed save removes nothing. Reading goes through one helper that turns an unreadable or
 * undecodable file into "no session", which lets the newest-first search fall through to the next
 * file. Age is the file's modification time, not a date inside the JSON, so code that rewrites a
 * file in place has to put that time back.
 */
#include "vm/desktop/VMSessionStore.h"

#include "core/AppSupportDirectory.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "vm/guest/GuestDiskGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace {

// "<UUID>.json", nothing else the folder may hold.
bool isSessionFileName(const QString& name)
{
    // The suffix test runs first, so the name has at least the five characters that chopped(5)
    // takes off.
    return name.endsWith(".json"_L1) && parseUuid(name.chopped(5)).has_value();
}

std::optional<VMSession> readSession(const QString& path)
{
    const JsonReadResult read = readJsonFile(path);
    if (!read.ok())
        return std::nullopt;
    try {
        return VMSession::fromJson(read.value);
    } catch (const JsonDecodeError& error) {
        qCWarning(lcVm).noquote() << "VMSessionStore: skipped" << QFileInfo(path).fileName() << "—" << error.message();
        return std::nullopt;
    }
}

} // namespace

VMSessionStore::VMSessionStore(QString folder)
    : m_folder(folder.isEmpty() ? appSupportDirectory(u"v2/VMSessions"_s) : std::move(folder))
{
    QDir().mkpath(m_folder);
}

QString VMSessionStore::filePath(const QUuid& id) const
{
    return QDir(m_folder).filePath(uuidText(id) + ".json"_L1);
}

bool VMSessionStore::save(const VMSession& session, QString* error)
{
    VMSession stored = session;
    stored.clipboard.text.clear();
    QDir().mkpath(m_folder);
    const QString path = filePath(session.id);
    const QByteArray bytes = encodeJson(stored.toJson());
    // The session logs what the workspace did: it keeps the disk's floor
    // as the guest's own writes do.
    if (!GuestDiskGuard::leavesFloor(path, bytes.size(), 1)) {
        if (error)
            *error = QStringLiteral("%1: this computer's disk has no room for it above the floor kept for your files").arg(path);
        return false;
    }
    if (!writeFileAtomically(path, bytes, error))
        return false;
    removeOlderSessions(path);
    return true;
}

std::optional<VMSession> VMSessionStore::load(const QUuid& id) const
{
    return readSession(filePath(id));
}

std::optional<VMSession> VMSessionStore::loadNewest() const
{
    for (const QString& path : sessionFiles()) {
        if (std::optional<VMSession> session = readSession(path))
            return session;
    }
    return std::nullopt;
}

QStringList VMSessionStore::sessionFiles() const
{
    const QFileInfoList entries = QDir(m_folder).entryInfoList({u"*.json"_s}, QDir::Files, QDir::Time);
    QStringList paths;
    for (const QFileInfo& entry : entries) {
        // Other JSON files in the folder are passed over here, which also keeps them from being
        // pruned or rewritten.
        if (isSessionFileName(entry.fileName()))
            paths.append(entry.filePath());
    }
    return paths;
}

bool VMSessionStore::forgetConversation(const QUuid& conversationID) const
{
    bool all = true;
    for (const QString& path : sessionFiles()) {
        std::optional<VMSession> session = readSession(path);
        if (!session)
            continue;
        // Entries logged outside a conversation have no id, compare unequal and stay.
        const qsizetype dropped = session->activityLog.removeIf(
            [&](const VMActivityEntry& entry) { return entry.conversationID == conversationID; });
        if (dropped == 0)
            continue;
        // Taken before the rewrite, which gives the file a new modification time and would move an
        // old session to the front.
        const QDateTime modified = QFileInfo(path).lastModified();
        QString error;
        if (!writeFileAtomically(path, encodeJson(session->toJson()), &error)) {
            qCWarning(lcVm).noquote() << "VMSessionStore: a deleted conversation's activity stays in"
                                      << QFileInfo(path).fileName() << "—" << error;
            all = false;
            continue;
        }
        // ReadWrite opens the file without truncating it; setFileTime needs an open file.
        QFile file(path);
        if (file.open(QIODevice::ReadWrite))
            file.setFileTime(modified, QFileDevice::FileModificationTime);
    }
    return all;
}

void VMSessionStore::removeOlderSessions(const QString& keep) const
{
    QStringList paths = sessionFiles();
    // The rest is still newest first. With five files on disk, four remain here; indexes 2 and 3
    // are removed, leaving two plus the one just written.
    paths.removeAll(keep);
    // The session just written counts as one of those kept.
    for (qsizetype i = kKeptSessions - 1; i < paths.size(); ++i) {
        if (!QFile::remove(paths.at(i)))
            qCWarning(lcVm).noquote() << "VMSessionStore: could not remove" << QFileInfo(paths.at(i)).fileName();
    }
}
