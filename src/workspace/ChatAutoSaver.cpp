/*
 * Turns changes of the open conversation into redacted files in the guest and remembers which
 * paths were written for which conversation. A change passes the repeat filter, then the switch,
 * privacy and throttle tests in handle, and ends in the coroutine save, which has a worker thread
 * make the copy before the organizer stages it. Each wait in save can let a deletion or a privacy
 * change in, so its conditions are tested again afterwards. The record of paths outlives a
 * restart: loadRecords marks its paths unconfirmed, reconcileWithGuest checks them against the
 * guest, and forget hands them over for removal.
 */
#include "workspace/ChatAutoSaver.h"

#include "conversation/ConversationFile.h"
#include "core/JsonFile.h"
#include "storage/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

namespace {

// What a save writes, made off the GUI thread.
struct PreparedCopy {
    // A default copy has no messages, and save takes that as "nothing to write".
    Conversation redacted;
    QString markdown;
    // Without a value save skips the JSON copy but still writes the transcript.
    std::optional<QString> json;
};

} // namespace

ChatAutoSaver::ChatAutoSaver(std::shared_ptr<WorkspaceOrganizer> organizer, TovimbleSettingsStore* settingsStore,
                             PrivacyRegistry& privacyRegistry, QString recordFile, QObject* parent)
    : QObject(parent), m_organizer(std::move(organizer)), m_settingsStore(settingsStore),
      m_privacyRegistry(privacyRegistry), m_recordFile(std::move(recordFile))
{
    // Read directly on the calling thread, so the earlier paths are known before the first save or
    // forget.
    loadRecords();
    m_monotonic.start();
    m_nowMs = [this] { return m_monotonic.elapsed(); };
    // One thread: the copies of a conversation reach the workspace in the
    // order they were taken.
    m_worker.setMaxThreadCount(1);
}

ChatAutoSaver::~ChatAutoSaver() = default;

// Stamps already in m_lastSaveAt are compared with the new clock's readings, so a clock with
// another zero point belongs here before the first save.
void ChatAutoSaver::setClock(std::function<qint64()> nowMs)
{
    m_nowMs = std::move(nowMs);
}

bool ChatAutoSaver::hasPendingSave(const QUuid& conversationID) const
{
    return m_pendingSaves.contains(conversationID);
}

void ChatAutoSaver::start(QObject* chatVM, OpenConversationReader readOpen)
{
    m_chatVM = chatVM;
    m_readOpen = std::move(readOpen);
    // The view model is known only as a QObject, so the signal is looked up by its text at run
    // time. A renamed signal still compiles, and shows only as a failed connect and this warning.
    if (!chatVM || !connect(chatVM, SIGNAL(activeConversationChanged()), this, SLOT(chatConversationChanged()))) {
        qCWarning(lcStorage, "ChatAutoSaver: no open conversation to follow");
        return;
    }
    // The open conversation as it is now counts as the first change.
    chatConversationChanged();
}

std::optional<Conversation> ChatAutoSaver::readOpenConversation() const
{
    // m_chatVM is a QPointer and turns null when the view model is destroyed, so the reader is not
    // called after that.
    if (!m_chatVM || !m_readOpen)
        return std::nullopt;
    return m_readOpen();
}

void ChatAutoSaver::chatConversationChanged()
{
    openConversationChanged(readOpenConversation());
}

void ChatAutoSaver::openConversationChanged(const std::optional<Conversation>& conversation)
{
    if (!conversation)
        return;
    // The messages' content is not compared. A fourth message passes even when updatedAt is
    // unchanged, while the same id, time and count a second time stop here.
    auto delivered = std::make_tuple(conversation->id, conversation->updatedAt, conversation->messages.size());
    if (m_lastDelivered == delivered)
        return;
    m_lastDelivered = std::move(delivered);
    handle(*conversation);
}

// Either source is enough: the mode carried by this version of the conversation, or the registry's
// entry for its id, which also covers a version that still says normal.
bool ChatAutoSaver::isPrivate(const Conversation& conversation) const
{
    return conversation.privacy != ConversationPrivacy::normal || m_privacyRegistry.isPrivate(conversation.id);
}

void ChatAutoSaver::cancelPending(const QUuid& conversationID)
{
    const auto pending = m_pendingSaves.find(conversationID);
    if (pending == m_pendingSaves.end())
        return;
    // Deleted at once, so its timeout can no longer fire for an entry that is gone.
    delete pending->timer;
    m_pendingSaves.erase(pending);
}

// The throttle counts from the end of the last successful transcript save. With a save at 10000
// ms, a change at 10500 sets the timer for 12500, and one at 11000 moves it to 13000. Without an
// entry in m_lastSaveAt the change is saved at once.
void ChatAutoSaver::handle(const Conversation& conversation)
{
    if (!m_settingsStore || !m_settingsStore->settings().autoSaveChatsEnabled || conversation.messages.isEmpty())
        return;
    if (isPrivate(conversation)) {
        // The waiting save holds a version taken while the conversation was still normal, so it
        // has to go too.
        cancelPending(conversation.id);
        return;
    }
    const QUuid id = conversation.id;
    const auto lastSave = m_lastSaveAt.constFind(id);
    if (lastSave != m_lastSaveAt.cend() && m_nowMs() - *lastSave < throttleIntervalMs) {
        // A burst: one save of its last value, 2 seconds after its last change.
        PendingSave& pending = m_pendingSaves[id];
        if (!pending.timer) {
            pending.timer = new QTimer(this);
            pending.timer->setSingleShot(true);
            // Captures the id and looks the entry up again, because a reference into the hash does
            // not survive later inserts or removals.
            connect(pending.timer, &QTimer::timeout, this, [this, id] {
                const auto due = m_pendingSaves.find(id);
                if (due == m_pendingSaves.end())
                    return;
                // Moved out before the erase below destroys the entry that holds it.
                Conversation value = std::move(due->conversation);
                // This runs inside the timer's own signal, so the timer may only be deleted once
                // control is back in the event loop.
                due->timer->deleteLater();
                m_pendingSaves.erase(due);
                runDetached(save(std::move(value)), lcStorage, QStringLiteral("ChatAutoSaver: save"));
            });
        }
        pending.conversation = conversation;
        // Starting a running timer begins its interval anew, which is what makes the delay count
        // from the last change.
        pending.timer->start(throttleIntervalMs);
        return;
    }
    // A delayed save can still be waiting here. After a save at 10000, a change at 11500 waits
    // until 13500, but one at 12100 is already past the 2000 ms and is saved directly, so the
    // older value must not follow it.
    cancelPending(id);
    runDetached(save(conversation), lcStorage, QStringLiteral("ChatAutoSaver: save"));
}

// The conversation is taken by value because the coroutine outlives the call, and a reference
// could dangle after the first wait. After each wait `self` tells whether the saver still exists
// before a member is touched.
QCoro::Task<void> ChatAutoSaver::save(Conversation conversation)
{
    QPointer<ChatAutoSaver> self(this);
    // The window's version, when it still shows this conversation, is newer.
    if (std::optional<Conversation> open = readOpenConversation(); open && open->id == conversation.id)
        conversation = std::move(*open);
    if (conversation.messages.isEmpty() || isPrivate(conversation) || m_forgotten.contains(conversation.id))
        co_return;
    const QUuid id = conversation.id;
    // A share of its own keeps the organizer alive through the staging below, even if the saver is
    // destroyed meanwhile.
    const std::shared_ptr<WorkspaceOrganizer> organizer = m_organizer;
    // Under way until it ends, however it ends.
    ++m_saving[id];
    // The destructor counts the save down on each way out, early returns included. Saves of one
    // conversation can overlap: with two under way the first to end leaves 1 and stays silent, the
    // second reaches 0, removes the entry and wakes forget.
    struct Ending {
        QPointer<ChatAutoSaver> saver;
        QUuid id;
        ~Ending()
        {
            if (saver && --saver->m_saving[id] <= 0) {
                saver->m_saving.remove(id);
                emit saver->savesEnded(id);
            }
        }
    } ending{self, id};
    // Nothing goes into the guest before the redaction knows the keyring's
    // secrets.
    co_await SecretRedaction::whenKnownSecretsLoaded();
    // forget may have been called during the wait. It is then waiting for this very save, which
    // ends here without writing.
    if (!self || m_forgotten.contains(id))
        co_return;
    // Taken before the conversation is moved into the task below, and on this thread, since it
    // reads and fills m_filenameCache.
    const QString name = filename(conversation);
    // The task works on its own conversation and its own copy of the check and touches no member
    // of the saver.
    QFuture<PreparedCopy> preparing = QtConcurrent::run(&m_worker, [conversation = std::move(conversation), isStored = m_isStored] {
        PreparedCopy copy;
        // The copy returned here is still empty, so the save ends without writing.
        if (isStored && !isStored(conversation.id))
            return copy;
        // The guest is outside the app's keeping: keys pasted into the chat
        // or printed by a tool stay out of its copy.
        copy.redacted = redactedCopy(conversation);
        if (!copy.redacted.messages.isEmpty()) {
            copy.markdown = renderMarkdown(copy.redacted);
            copy.json = decodeUtf8Strictly(encodeConversationFile(copy.redacted));
        }
        return copy;
    });
    const PreparedCopy copy = co_await preparing;
    if (copy.redacted.messages.isEmpty())
        co_return;
    // Made private or discarded while the copy was made.
    if (self) {
        const std::optional<Conversation> open = readOpenConversation();
        if (m_forgotten.contains(id) || m_privacyRegistry.isPrivate(id)
            || (open && open->id == id && open->privacy != ConversationPrivacy::normal))
            co_return;
    }
    // The transcript goes first, and a failure ends the save before the stamp at the end. The next
    // change is then not throttled on account of a save that wrote nothing.
    try {
        auto staged = organizer->stageText(WorkspaceKind::chat, name, copy.markdown, StageMode::replace);
        const QString path = co_await staged;
        if (self)
            record(id, path);
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "ChatAutoSaver save failed: %s", error.what());
        co_return;
    }
    if (copy.json) {
        try {
            // Named by id, not by title, so a renamed conversation keeps a single JSON copy.
            auto staged = organizer->stageChatJSON(uuidText(id) + QStringLiteral(".json"), *copy.json);
            const QString path = co_await staged;
            if (self)
                record(id, path);
        } catch (const std::exception&) {
            // The transcript is what counts; the copy comes with the next save.
        }
    }
    if (!self)
        co_return;
    // Reached also when only the JSON copy failed, so that copy waits for the next save under the
    // usual throttle.
    m_lastSaveAt.insert(id, m_nowMs());
}

// Joins the recorded paths with those derived from the known version, without duplicates. For a
// folder F and an id U the derived ones are F/<name>.md and F/.json/U.json; they are guesses and
// may not exist in the guest.
QStringList ChatAutoSaver::writtenPaths(const QUuid& conversationID, const std::optional<Conversation>& known) const
{
    QStringList paths = m_written.value(conversationID);
    // Ephemeral and incognito conversations were never written.
    if (known && known->privacy == ConversationPrivacy::normal && m_organizer) {
        const auto cached = m_filenameCache.constFind(conversationID);
        // Reads the cached name but does not fill the cache, so asking for paths does not fix the
        // name of a later save.
        const QString name =
            cached != m_filenameCache.cend() ? *cached : redactedFileName(*known, QStringLiteral("md"));
        const QString folder = m_organizer->folderPath(WorkspaceKind::chat);
        for (const QString& path :
             {folder + QLatin1Char('/') + WorkspaceOrganizer::sanitizedFileName(name),
              folder + QStringLiteral("/.json/") + uuidText(conversationID) + QStringLiteral(".json")}) {
            if (!paths.contains(path))
                paths.append(path);
        }
    }
    return paths;
}

QCoro::Task<QStringList> ChatAutoSaver::forget(QUuid conversationID)
{
    QPointer<ChatAutoSaver> self(this);
    // Set before the first wait, so a save that starts meanwhile returns at its own test of this
    // set.
    m_forgotten.insert(conversationID);
    cancelPending(conversationID);
    // A save under way may be writing a copy right now: it ends first, so
    // nothing is written after the copies are removed.
    while (self && m_saving.contains(conversationID)) {
        auto ended = qCoro(this, &ChatAutoSaver::savesEnded);
        co_await ended;
    }
    if (!self)
        co_return QStringList();
    m_filenameCache.remove(conversationID);
    m_lastSaveAt.remove(conversationID);
    // Taken only after the wait, because a save that was under way may have recorded a path until
    // its end. From here on the caller holds the only list of these files.
    const QStringList paths = m_written.take(conversationID);
    if (!paths.isEmpty())
        storeRecords();
    co_return paths;
}

void ChatAutoSaver::record(const QUuid& conversationID, const QString& path)
{
    // A path just written needs no confirmation, and reconcileWithGuest skips it even if an older
    // answer calls it absent.
    m_unconfirmed.remove(path);
    QStringList& paths = m_written[conversationID];
    // Saves normally replace the same two files, so the record file is rewritten only for a new
    // path.
    if (paths.contains(path))
        return;
    paths.append(path);
    storeRecords();
}

void ChatAutoSaver::loadRecords()
{
    if (m_recordFile.isEmpty())
        return;
    const JsonReadResult read = readJsonFile(m_recordFile);
    if (read.status == JsonReadResult::Status::missing)
        return;
    // The saver goes on with an empty record, and the next new path replaces the file.
    if (!read.ok() || !read.value.isObject()) {
        qCWarning(lcStorage, "ChatAutoSaver: the record of written copies is unreadable: %s", qUtf8Printable(read.error));
        return;
    }
    const QJsonObject conversations = read.value.toObject().value(QStringLiteral("conversations")).toObject();
    for (auto it = conversations.constBegin(); it != conversations.constEnd(); ++it) {
        const QUuid id = QUuid::fromString(it.key());
        if (id.isNull() || !it.value().isArray())
            continue;
        QStringList paths;
        for (const QJsonValue& path : it.value().toArray()) {
            // Relative paths, non-strings and repeats are dropped, and a conversation left without
            // a path gets no entry.
            if (path.isString() && path.toString().startsWith(QLatin1Char('/')) && !paths.contains(path.toString()))
                paths.append(path.toString());
        }
        if (!paths.isEmpty()) {
            m_written.insert(id, paths);
            for (const QString& path : std::as_const(paths))
                m_unconfirmed.insert(path);
        }
    }
}

// Asks the guest about the paths read at the start, drops the absent ones from the record and
// saves the affected conversations again. Paths the answer does not mention stay unconfirmed.
QCoro::Task<void> ChatAutoSaver::reconcileWithGuest()
{
    QPointer<ChatAutoSaver> self(this);
    const std::shared_ptr<WorkspaceOrganizer> organizer = m_organizer;
    if (!organizer || m_unconfirmed.isEmpty())
        co_return;
    QCoro::Task<QHash<QString, bool>> checking = organizer->presentFiles(m_unconfirmed.values());
    const QHash<QString, bool> present = co_await checking;
    if (!self)
        co_return;
    QSet<QUuid> dropped;
    for (auto it = present.cbegin(); it != present.cend(); ++it) {
        // Written again meanwhile: its copy is there now.
        if (!m_unconfirmed.remove(it.key()) || it.value())
            continue;
        for (auto written = m_written.begin(); written != m_written.end();) {
            // One absent path is enough: if the transcript is missing and the JSON copy is there,
            // both are written again.
            if (written->removeAll(it.key()) > 0)
                dropped.insert(written.key());
            written = written->isEmpty() ? m_written.erase(written) : std::next(written);
        }
    }
    if (dropped.isEmpty())
        co_return;
    qCInfo(lcStorage, "ChatAutoSaver: the record named copies the guest does not hold; they left it");
    storeRecords();
    // A conversation still kept gets its copies again, and with them its
    // place in the record.
    for (const QUuid& id : std::as_const(dropped)) {
        std::optional<Conversation> stored = m_readStored ? m_readStored(id) : std::nullopt;
        if (!stored)
            continue;
        QCoro::Task<void> saving = save(std::move(*stored));
        co_await saving;
        if (!self)
            co_return;
    }
}

void ChatAutoSaver::storeRecords()
{
    if (m_recordFile.isEmpty())
        return;
    // Built here from m_written, so the worker gets a finished snapshot and does not read the hash
    // while this thread changes it.
    QJsonObject conversations;
    for (auto it = m_written.cbegin(); it != m_written.cend(); ++it)
        conversations.insert(uuidText(it.key()), QJsonArray::fromStringList(it.value()));
    // On the saver's one thread, after the work queued before it: the
    // newest record is the one the file keeps.
    m_worker.start([file = m_recordFile, record = QJsonObject{{QStringLiteral("conversations"), conversations}}] {
        QString error;
        if (!writeJsonFile(file, record, &error))
            qCWarning(lcStorage, "ChatAutoSaver: the record of written copies was not saved: %s", qUtf8Printable(error));
    });
}

// The name stays the same when the title changes later, so the next save replaces the file instead
// of adding one under the new title. Only forget drops the cached name.
QString ChatAutoSaver::filename(const Conversation& conversation)
{
    const auto cached = m_filenameCache.constFind(conversation.id);
    if (cached != m_filenameCache.cend())
        return *cached;
    const QString name = redactedFileName(conversation, QStringLiteral("md"));
    m_filenameCache.insert(conversation.id, name);
    return name;
}
