/*
 * Removes what deleted conversations leave behind: copies in the guest, session folders of the
 * executor and entries in the host's keyed stores. Each of the three has a list of what is still
 * to go, kept in a state file, and remove() names things there before it tries to remove them. An
 * entry leaves its list only once the removal is confirmed, so a stopped guest or an ended process
 * merely postpones the work. It is taken up again after the start, and the guest's part also when
 * the bridge becomes ready. Waits in the coroutines can let other calls change the lists, so they
 * work on snapshots and test `self` after resuming.
 */
#include "workspace/ConversationRemnants.h"

#include "core/DetachedTask.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/UuidText.h"
#include "storage/ConversationKeyedStore.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/codeact/CodeActExecutor.h"
#include "vm/guest/LinuxVM.h"
#include "workspace/ChatAutoSaver.h"
#include "workspace/index/VMFileIndex.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// One line per path: "gone" once nothing of that name is left (a folder
// of that name is not a copy and stays), "kept" when it could not go.
// Links are removed themselves, never what they point to.
constexpr char kRemoveScript[] = R"(for p do
  if [ -d "$p" ] && [ ! -L "$p" ]; then echo gone
  elif rm -f -- "$p" 2>/dev/null; then echo gone
  else echo kept; fi
done)";

}  // namespace

ConversationRemnants::ConversationRemnants(LinuxBridge* bridge, QString stateFile, QObject* parent)
    : QObject(parent), m_bridge(bridge), m_stateFile(std::move(stateFile)), m_sweeps([this] { return sweepOnce(); })
{
    // One thread: the newest state is the one the file keeps.
    m_writer.setMaxThreadCount(1);
    // Before anything can call store(), which rewrites the whole file from the lists and would
    // otherwise lose what waited.
    load();
    if (m_bridge) {
        // The signal also reports the loss of readiness, hence the test inside.
        connect(m_bridge, &LinuxBridge::isReadyChanged, this, [this] {
            if (guestIsReady())
                runDetached(sweep(), lcVm, u"ConversationRemnants: removing what waited for the guest"_s);
        });
    }
    // After the owner has handed over the saver, the executor, the index
    // and the stores.
    QTimer::singleShot(0, this, [this] {
        // Walks a copy, because forgetInStores may remove the id from m_storesPending while the
        // loop runs.
        for (const QUuid& id : QList<QUuid>(m_storesPending))
            runDetached(forgetInStores(id), lcStorage, u"ConversationRemnants: removing what a deleted conversation left"_s);
        // One branch is enough: removeCopiesOfUnstored ends in a sweep of its own, through
        // remove() or directly, when the guest is ready.
        if (m_isStored && m_saver)
            runDetached(removeCopiesOfUnstored(), lcStorage, u"ConversationRemnants: removing copies of chats never stored"_s);
        else if (guestIsReady() && (!m_guestPaths.isEmpty() || !m_sessions.isEmpty()))
            runDetached(sweep(), lcVm, u"ConversationRemnants: removing what waited for the guest"_s);
    });
}

ConversationRemnants::~ConversationRemnants() = default;

void ConversationRemnants::setAutoSaver(ChatAutoSaver* saver)
{
    m_saver = saver;
}

void ConversationRemnants::setCodeActExecutor(CodeActExecutor* executor)
{
    m_executor = executor;
}

void ConversationRemnants::setFileIndex(const std::shared_ptr<VMFileIndex>& index)
{
    m_index = index;
    // Paths loaded from the state file may still exist in the guest, so a new index has to
    // withhold them from the start.
    if (index)
        index->withhold(m_guestPaths);
}

void ConversationRemnants::setStoredCheck(std::function<bool(const QUuid&)> isStored)
{
    m_isStored = std::move(isStored);
}

// Finds recorded conversations that the store does not keep and sends each through remove(), as if
// it had been deleted.
QCoro::Task<void> ConversationRemnants::removeCopiesOfUnstored()
{
    QPointer<ConversationRemnants> self(this);
    const QList<QUuid> recorded = m_saver ? m_saver->recordedConversations() : QList<QUuid>();
    // Runs on the global thread pool with copies of the list and the check, so m_isStored must be
    // callable from another thread.
    QFuture<QList<QUuid>> checking = QtConcurrent::run([recorded, isStored = m_isStored] {
        QList<QUuid> unstored;
        for (const QUuid& id : recorded) {
            if (!isStored(id))
                unstored.append(id);
        }
        return unstored;
    });
    const QList<QUuid> unstored = co_await checking;
    if (!self)
        co_return;
    // One after another, and each remove() includes a sweep of everything that waits, older
    // entries too. That is why the sweep below is needed only when this list is empty.
    for (const QUuid& id : unstored) {
        qCInfo(lcStorage).noquote() << "ConversationRemnants: removing the copies of a chat that was never stored";
        QCoro::Task<void> removing = remove(id);
        co_await removing;
        if (!self)
            co_return;
    }
    // What waited from before, when nothing was to go now.
    if (unstored.isEmpty() && guestIsReady() && (!m_guestPaths.isEmpty() || !m_sessions.isEmpty())) {
        QCoro::Task<void> sweeping = sweep();
        co_await sweeping;
    }
}

// Held weakly: the owner keeps the store alive, and one that is gone is skipped by forgetInStores.
void ConversationRemnants::addStore(const std::shared_ptr<ConversationKeyedStore>& store)
{
    if (store)
        m_stores.append(store);
}

// Asks each living store to forget the conversation and takes its id off the list only when all of
// them have agreed. If the second of three fails, the third is still awaited, the id stays, and
// all three are asked again at the next start, so forgetting twice must be harmless to a store.
QCoro::Task<void> ConversationRemnants::forgetInStores(QUuid conversationID)
{
    QPointer<ConversationRemnants> self(this);
    if (m_stores.isEmpty())
        co_return;
    // Written down before the stores begin, so an exit in the middle leaves the id to be found at
    // the next start. An id loaded from the file is already there and needs no second write.
    if (!m_storesPending.contains(conversationID)) {
        m_storesPending.append(conversationID);
        store();
    }
    bool done = true;
    // Every store begins at once, each up to its first wait: what a store
    // can drop at once is gone before the delete returns, whichever store
    // is slow.
    std::vector<std::shared_ptr<ConversationKeyedStore>> begun;
    std::vector<QCoro::Task<bool>> forgettings;
    const QList<std::weak_ptr<ConversationKeyedStore>> stores = m_stores;
    for (const std::weak_ptr<ConversationKeyedStore>& weak : stores) {
        std::shared_ptr<ConversationKeyedStore> keyed = weak.lock();
        if (!keyed)
            continue;
        QCoro::Task<bool> forgetting = keyed->forgetConversation(conversationID);
        forgettings.push_back(std::move(forgetting));
        // begun[i] belongs to forgettings[i], and this strong reference keeps the store alive
        // until its task has ended.
        begun.push_back(std::move(keyed));
    }
    for (size_t i = 0; i < begun.size(); ++i) {
        const std::shared_ptr<ConversationKeyedStore>& keyed = begun.at(i);
        const bool forgotten = co_await forgettings[i];
        if (!self)
            co_return;
        if (!forgotten) {
            done = false;
            qCWarning(lcStorage).noquote() << "ConversationRemnants:" << keyed->keyedStoreName()
                                           << "still holds some of a deleted conversation; tried again at the next start";
        }
    }
    // removeAll returns 0 when an overlapping call has already taken the id off, and then nothing
    // needs to be written.
    if (done && m_storesPending.removeAll(conversationID) > 0)
        store();
}

// Both are needed: a ready bridge and a virtual machine that is running at this moment.
bool ConversationRemnants::guestIsReady() const
{
    return m_bridge && m_bridge->isReady() && m_bridge->linuxVM() && m_bridge->linuxVM()->isRunning();
}

// Starts the host stores, removes the session folder, withholds and names the guest copies, ends
// the saver's work on the conversation and then sweeps. With the guest down the sweep returns at
// once and the names wait in the state file.
QCoro::Task<void> ConversationRemnants::remove(QUuid conversationID, std::optional<Conversation> known)
{
    QPointer<ConversationRemnants> self(this);
    ++m_underWay;
    // Counts the removal down on each way out, early returns included, if the object still exists.
    struct Ending {
        QPointer<ConversationRemnants> remnants;
        ~Ending()
        {
            if (remnants)
                --remnants->m_underWay;
        }
    } ending{self};

    // The host's stores, beside the rest: they need nothing but their own
    // disk. The conversation is named before this returns.
    QCoro::Task<void> storesForgetting = forgetInStores(conversationID);

    // The session folder goes now; a block of the conversation still
    // running keeps it until its end. It stays named until nothing of it is
    // left, and where the guest's shared folder may not be mounted yet, it
    // is removed again once the guest runs.
    bool sessionRemoved = false;
    if (m_executor) {
        sessionRemoved = m_executor->removeSession(conversationID);
        if (!m_sessions.contains(conversationID)) {
            m_sessions.append(conversationID);
            store();
        }
    }

    // The copies leave the index at once, and whatever they are called
    // waits for its removal from the guest.
    auto withhold = [this](const QStringList& paths) {
        // Only paths not yet listed are added, stored and withheld, so a second call with the same
        // paths changes nothing.
        QStringList added;
        for (const QString& path : paths) {
            if (!m_guestPaths.contains(path))
                added.append(path);
        }
        if (added.isEmpty())
            return;
        m_guestPaths += added;
        store();
        if (const std::shared_ptr<VMFileIndex> index = m_index.lock())
            index->withhold(added);
    };
    if (QPointer<ChatAutoSaver> saver = m_saver) {
        // Before the wait in forget, so the copies known so far are named and out of the index
        // even if a save under way takes long.
        withhold(saver->writtenPaths(conversationID, known));
        QCoro::Task<QStringList> forgetting = saver->forget(conversationID);
        const QStringList written = co_await forgetting;
        if (!self)
            co_return;
        // A save that was ending during the wait may have written a path that was unknown before.
        withhold(written);
    }
    QCoro::Task<void> sweeping = sweep();
    co_await sweeping;
    if (!self)
        co_return;
    if (QPointer<CodeActExecutor> executor = m_executor) {
        QCoro::Task<bool> deleted = executor->sessionFolderRemoved(conversationID);
        const bool gone = co_await deleted;
        // The id leaves the list only if removeSession succeeded above, the folder is confirmed
        // gone and the guest runs now. Otherwise it stays for a later sweep, which tries the
        // folder again.
        if (self && gone && sessionRemoved && guestIsReady() && m_sessions.removeAll(conversationID) > 0)
            store();
    }
    // Awaited last, so a slow store does not delay the guest's part, yet the removal counts as
    // under way until the stores have answered.
    co_await storesForgetting;
}

// Callers go through m_sweeps, which was given sweepOnce in the constructor, instead of starting a
// pass themselves.
QCoro::Task<void> ConversationRemnants::sweep()
{
    QCoro::Task<void> sweeping = m_sweeps.request();
    co_await sweeping;
}

// One pass over the waiting sessions and then the guest paths. Whatever is not confirmed as gone
// stays listed for the next pass.
QCoro::Task<void> ConversationRemnants::sweepOnce()
{
    QPointer<ConversationRemnants> self(this);
    if (!guestIsReady())
        co_return;
    if (QPointer<CodeActExecutor> executor = m_executor; executor && !m_sessions.isEmpty()) {
        QList<QUuid> removed;
        // No wait happens in this loop, so it can walk the member itself. The loop below does wait
        // and therefore walks the local list.
        for (const QUuid& id : std::as_const(m_sessions)) {
            if (executor->removeSession(id))
                removed.append(id);
        }
        // Named in the state file until nothing of its folder is left.
        QList<QUuid> gone;
        for (const QUuid& id : std::as_const(removed)) {
            if (!executor)
                break;
            QCoro::Task<bool> deleted = executor->sessionFolderRemoved(id);
            const bool folderGone = co_await deleted;
            if (!self)
                co_return;
            if (folderGone)
                gone.append(id);
            else
                qCWarning(lcVm).noquote() << "ConversationRemnants: the session folder of a deleted conversation is not all gone";
        }
        // Removes by id rather than clearing the list, so sessions added during the waits stay.
        if (!gone.isEmpty() && m_sessions.removeIf([&](const QUuid& id) { return gone.contains(id); }) > 0)
            store();
        // The guest may have stopped while the folders were awaited.
        if (!guestIsReady())
            co_return;
    }
    if (m_guestPaths.isEmpty())
        co_return;
    // The script's answers are matched to this snapshot by position, so paths added to
    // m_guestPaths while it runs cannot shift them.
    const QStringList paths = m_guestPaths;
    QStringList resolved;
    // The script gets the resolved form, while the lists and the index keep the recorded one.
    for (const QString& path : paths)
        resolved.append(m_bridge->resolvePath(path));
    QPointer<LinuxBridge> bridge = m_bridge;
    QCoro::Task<GuestCommandResult> removing = bridge->exec(QString::fromLatin1(kRemoveScript), resolved, 30);
    const GuestCommandResult result = co_await removing;
    if (!self)
        co_return;
    const QStringList lines = result.output.split(u'\n', Qt::SkipEmptyParts);
    // The answer counts only as a whole: exit code 0, one line for each path and no other words.
    // Three paths with two lines back leave all three waiting, since nobody could tell which one
    // lacks its answer.
    const bool answered = result.exitCode == 0 && lines.size() == paths.size()
        && std::all_of(lines.cbegin(), lines.cend(),
                       [](const QString& line) { return line.trimmed() == "gone"_L1 || line.trimmed() == "kept"_L1; });
    if (!answered) {
        // Shadow mode, or a guest that stopped: they wait for the next start.
        qCInfo(lcVm).noquote() << "ConversationRemnants: copies of deleted conversations stay for now —"
                               << RedactedPreview::left(result.output, 200);
        co_return;
    }
    QStringList gone;
    // For paths a and b with the answer "gone", "kept", a leaves the list and b stays for the next
    // sweep.
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (lines.at(i).trimmed() == "gone"_L1)
            gone.append(paths.at(i));
        else
            qCWarning(lcVm).noquote() << "ConversationRemnants: could not remove" << paths.at(i);
    }
    if (gone.isEmpty())
        co_return;
    m_guestPaths.removeIf([&](const QString& path) { return gone.contains(path); });
    store();
    // Released only after the removal, so the index can take up a new file of the same name. Paths
    // that were kept remain withheld.
    if (const std::shared_ptr<VMFileIndex> index = m_index.lock())
        index->release(gone);
}

void ConversationRemnants::load()
{
    if (m_stateFile.isEmpty())
        return;
    const JsonReadResult read = readJsonFile(m_stateFile);
    if (read.status == JsonReadResult::Status::missing)
        return;
    // The lists stay empty then, and the next store() replaces the file.
    if (!read.ok() || !read.value.isObject()) {
        qCWarning(lcVm, "ConversationRemnants: what waits for removal is unreadable: %s", qUtf8Printable(read.error));
        return;
    }
    const QJsonObject root = read.value.toObject();
    for (const QJsonValue& value : root.value("guestPaths"_L1).toArray()) {
        // Keeps the rule that listed guest paths are absolute and unique, since they are handed to
        // a script that deletes them.
        if (value.isString() && value.toString().startsWith(u'/') && !m_guestPaths.contains(value.toString()))
            m_guestPaths.append(value.toString());
    }
    // A missing key reads as an empty array, and a value that is no UUID text gives a null id and
    // is skipped.
    const auto readIds = [&root](QLatin1StringView key, QList<QUuid>& into) {
        for (const QJsonValue& value : root.value(key).toArray()) {
            const QUuid id = QUuid::fromString(value.toString());
            if (!id.isNull() && !into.contains(id))
                into.append(id);
        }
    };
    readIds("codeActSessions"_L1, m_sessions);
    readIds("hostStores"_L1, m_storesPending);
}

// Writes all three lists each time, so it has to follow every change to one of them. The state is
// built here and copied into the task, which therefore does not read lists that are changing.
void ConversationRemnants::store()
{
    if (m_stateFile.isEmpty())
        return;
    auto ids = [](const QList<QUuid>& list) {
        QJsonArray array;
        for (const QUuid& id : list)
            array.append(uuidText(id));
        return array;
    };
    const QJsonObject state{{u"guestPaths"_s, QJsonArray::fromStringList(m_guestPaths)},
                            {u"codeActSessions"_s, ids(m_sessions)},
                            {u"hostStores"_s, ids(m_storesPending)}};
    m_writer.start([file = m_stateFile, state] {
        QString error;
        if (!writeJsonFile(file, state, &error))
            qCWarning(lcVm, "ConversationRemnants: what waits for removal was not saved: %s", qUtf8Printable(error));
    });
}
