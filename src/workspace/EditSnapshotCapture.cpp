/*
 * Turns an edit into a snapshot and queues it with the store, filling in what the caller left out
 * from shared state: the open conversation, its privacy and the current branch. A failed
 * `readCurrentContent` leaves a note under the path, which the next `captureEdit` of that path
 * takes to mark the earlier state as unknown, so the read has to come before the edit. Staged
 * files go through the same `captureEdit`, with a digest in place of their text. The id is
 * returned at once; `snapshotRecorded` follows when the queued write has landed.
 */
#include "workspace/EditSnapshotCapture.h"

#include "storage/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Holds no share of the store: it goes (waiting for what is queued) with its owners.
QCoro::Task<void> tellLanded(QPointer<EditSnapshotCapture> capture, QCoro::Task<std::optional<qint64>> recording,
                             QString id)
{
    // No number means nothing was stored, so no signal goes out. The capture may be destroyed
    // during this wait; its QPointer is then null.
    const std::optional<qint64> number = co_await std::move(recording);
    if (number && capture)
        emit capture->snapshotRecorded(id);
}

} // namespace

EditSnapshotCapture::EditSnapshotCapture(std::shared_ptr<EditSnapshotStore> store, LinuxBridge* bridge,
                                         const PrivacyRegistry& privacy, QObject* parent)
    : QObject(parent), m_store(std::move(store)), m_bridge(bridge), m_privacy(privacy)
{
}

void EditSnapshotCapture::setCurrentBranch(std::optional<QString> branch)
{
    if (m_currentBranch == branch)
        return;
    // Set before the signal, so that a slot reading `currentBranch` sees the new value.
    m_currentBranch = std::move(branch);
    emit currentBranchChanged();
}

void EditSnapshotCapture::followConversation(const std::optional<QUuid>& conversationID,
                                             const std::optional<QUuid>& parentID, bool isPrivate)
{
    m_currentConversation = conversationID;
    m_currentIsPrivate = isPrivate;
    // Comes after the two assignments, since a slot of `currentBranchChanged` may ask which
    // conversation is open. If either id is missing, the branch is cleared.
    setCurrentBranch(conversationID && parentID ? std::optional(uuidText(*conversationID)) : std::nullopt);
}

QCoro::Task<std::optional<QString>> EditSnapshotCapture::readCurrentContent(QString path)
{
    // This object may go while the guest answers, so after the wait its members are touched only
    // through `self`, and the bridge has a pointer of its own.
    QPointer<EditSnapshotCapture> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    // A note from an earlier failed read must not outlive a read that now succeeds, or the next
    // edit would be marked unknown without cause.
    m_unreadablePaths.remove(path);
    bool known = false;
    std::optional<QString> text;
    if (bridge) {
        try {
            auto reading = bridge->readFile(path);
            text = co_await reading;
            known = true;
        } catch (const LinuxBridgeError& error) {
            // A missing file is a definite answer: the text stays empty, but the path is not
            // noted, so the next edit may count as a creation. Any other error, or no bridge at
            // all, leaves `known` false.
            known = error.code() == LinuxBridgeError::Code::fileNotFound;
        } catch (const std::exception&) {
        }
    }
    if (self && !known)
        m_unreadablePaths.insert(path);
    co_return text;
}

bool EditSnapshotCapture::isBeforeUnknown(const EditSnapshot& snapshot)
{
    if (snapshot.contentBefore)
        return false;
    // Empty or malformed metadata parses to an empty object, so the answer is then false.
    const QJsonObject metadata = QJsonDocument::fromJson(snapshot.metadata.toUtf8()).object();
    return metadata.value(QStringLiteral("before")).toString() == QLatin1String("unknown");
}

bool EditSnapshotCapture::hasEarlierEditsDropped(const EditSnapshot& snapshot)
{
    const QJsonObject metadata = QJsonDocument::fromJson(snapshot.metadata.toUtf8()).object();
    // The value for other files (`kOtherFiles`) does not match, so it answers false here.
    return metadata.value(QLatin1String(kForkEditsDropped)).toString() == QLatin1String(kThisFile);
}

QString EditSnapshotCapture::withMetadata(const QString& metadata, const QString& key, const QString& value)
{
    // Empty metadata starts a new object; a key already present has its value replaced.
    QJsonObject object = QJsonDocument::fromJson(metadata.toUtf8()).object();
    object.insert(key, value);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString EditSnapshotCapture::metadataText(const QHash<QString, QString>& metadata)
{
    if (metadata.isEmpty())
        return {};
    // QJsonObject orders its keys itself, so the text does not depend on the hash's iteration
    // order.
    QJsonObject object;
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        object.insert(it.key(), it.value());
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<QString> EditSnapshotCapture::captureEdit(const Edit& edit)
{
    if (!m_store)
        return std::nullopt;
    EditSnapshot snapshot;
    snapshot.id = uuidText(QUuid::createUuid());
    snapshot.filePath = edit.filePath;
    snapshot.operation = edit.operation;
    QHash<QString, QString> metadata = edit.metadata;
    // An empty "before" after a failed read is no proof that the file was new.
    if (m_unreadablePaths.remove(edit.filePath) && !edit.before) {
        // The `remove` in the condition has already used up the note, even for an edit that brings
        // its own `before`, so one failed read marks one edit at most. The operation changes as
        // well, since "create" would claim there was no file.
        metadata.insert(QStringLiteral("before"), QStringLiteral("unknown"));
        if (snapshot.operation == QLatin1String("create"))
            snapshot.operation = QStringLiteral("write");
    }
    snapshot.toolName = edit.toolName;
    snapshot.appID = edit.appID;
    snapshot.contentBefore = edit.before;
    snapshot.contentAfter = edit.after;
    snapshot.metadata = metadataText(metadata);
    snapshot.timestamp = QDateTime::currentDateTimeUtc();
    if (edit.conversationID)
        snapshot.conversationID = *edit.conversationID;
    else if (m_currentConversation)
        snapshot.conversationID = uuidText(*m_currentConversation);
    // The person's own change gets no branch even if the edit names one; otherwise the edit's
    // branch wins over the current one.
    snapshot.branch = edit.byPerson ? std::nullopt : edit.branch ? edit.branch : m_currentBranch;
    // The store checks the id too; an edit made while a private
    // conversation is open is skipped even when named for another one.
    if (m_currentIsPrivate || m_privacy.isPrivate(m_currentConversation))
        return std::nullopt;
    // A long text or another program's lock on agent.db must not hold the window.
    const QString id = snapshot.id;
    // The snapshot is moved away here, which is why its id was copied first.
    runDetached(tellLanded(this, m_store->recordQueued(std::move(snapshot)), id), lcStorage,
                QStringLiteral("Edit history: record"));
    return id;
}

std::optional<QString> EditSnapshotCapture::captureStagedFile(const QString& path, const QByteArray& bytes,
                                                             const QString& toolName, const QString& appID,
                                                             bool created)
{
    if (!m_currentBranch)
        return std::nullopt;
    Edit edit;
    edit.filePath = path;
    edit.operation = created ? QStringLiteral("create") : QStringLiteral("write");
    edit.toolName = toolName;
    edit.appID = appID;
    edit.metadata.insert(QStringLiteral("sha256"),
                         QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    edit.metadata.insert(QStringLiteral("bytes"), QString::number(bytes.size()));
    // Without this mark the empty `before` would read as "no file", and rolling back the fork
    // would delete the file instead of leaving it alone.
    if (!created)
        edit.metadata.insert(QStringLiteral("before"), QStringLiteral("unknown"));
    return captureEdit(edit);
}

std::optional<QString> EditSnapshotCapture::stagedDigest(const EditSnapshot& snapshot)
{
    // A snapshot that holds its text is compared by that text, even if its metadata carries a
    // digest.
    if (snapshot.contentAfter || snapshot.metadata.isEmpty())
        return std::nullopt;
    const QJsonValue digest = QJsonDocument::fromJson(snapshot.metadata.toUtf8()).object().value(QStringLiteral("sha256"));
    if (!digest.isString())
        return std::nullopt;
    return digest.toString();
}

LinuxBridge* EditSnapshotCapture::bridge() const
{
    return m_bridge;
}
