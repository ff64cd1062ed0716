#include "workspace/ChatAutoSaver.h"

#include "conversation/ConversationFile.h"
#include "storage/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace {

// What a save writes, made off the GUI thread.
struct PreparedCopy {
    Conversation redacted;
    QString markdown;
    std::optional<QString> json;
};

} // namespace

ChatAutoSaver::ChatAutoSaver(std::shared_ptr<WorkspaceOrganizer> organizer, TovimbleSettingsStore* settingsStore,
                             PrivacyRegistry& privacyRegistry, QObject* parent)
    : QObject(parent), m_organizer(std::move(organizer)), m_settingsStore(settingsStore),
      m_privacyRegistry(privacyRegistry)
{
    m_monotonic.start();
    m_nowMs = [this] { return m_monotonic.elapsed(); };
    // One thread: the copies of a conversation reach the workspace in the
    // order they were taken.
    m_worker.setMaxThreadCount(1);
}

ChatAutoSaver::~ChatAutoSaver() = default;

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
    if (!chatVM || !connect(chatVM, SIGNAL(activeConversationChanged()), this, SLOT(chatConversationChanged()))) {
        qCWarning(lcStorage, "ChatAutoSaver: no open conversation to follow");
        return;
    }
    // The open conversation as it is now counts as the first change.
    chatConversationChanged();
}

std::optional<Conversation> ChatAutoSaver::readOpenConversation() const
{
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
    auto delivered = std::make_tuple(conversation->id, conversation->updatedAt, conversation->messages.size());
    if (m_lastDelivered == delivered)
        return;
    m_lastDelivered = std::move(delivered);
    handle(*conversation);
}

bool ChatAutoSaver::isPrivate(const Conversation& conversation) const
{
    return conversation.privacy != ConversationPrivacy::normal || m_privacyRegistry.isPrivate(conversation.id);
}

void ChatAutoSaver::cancelPending(const QUuid& conversationID)
{
    const auto pending = m_pendingSaves.find(conversationID);
    if (pending == m_pendingSaves.end())
        return;
    delete pending->timer;
    m_pendingSaves.erase(pending);
}

void ChatAutoSaver::handle(const Conversation& conversation)
{
    if (!m_settingsStore || !m_settingsStore->settings().autoSaveChatsEnabled || conversation.messages.isEmpty())
        return;
    if (isPrivate(conversation)) {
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
            connect(pending.timer, &QTimer::timeout, this, [this, id] {
                const auto due = m_pendingSaves.find(id);
                if (due == m_pendingSaves.end())
                    return;
                Conversation value = std::move(due->conversation);
                due->timer->deleteLater();
                m_pendingSaves.erase(due);
                runDetached(save(std::move(value)), lcStorage, QStringLiteral("ChatAutoSaver: save"));
            });
        }
        pending.conversation = conversation;
        pending.timer->start(throttleIntervalMs);
        return;
    }
    cancelPending(id);
    runDetached(save(conversation), lcStorage, QStringLiteral("ChatAutoSaver: save"));
}

QCoro::Task<void> ChatAutoSaver::save(Conversation conversation)
{
    QPointer<ChatAutoSaver> self(this);
    // The window's version, when it still shows this conversation, is newer.
    if (std::optional<Conversation> open = readOpenConversation(); open && open->id == conversation.id)
        conversation = std::move(*open);
    if (conversation.messages.isEmpty() || isPrivate(conversation) || m_forgotten.contains(conversation.id))
        co_return;
    const QUuid id = conversation.id;
    const QString name = filename(conversation);
    const std::shared_ptr<WorkspaceOrganizer> organizer = m_organizer;
    // Under way until it ends, however it ends.
    ++m_saving[id];
    struct Ending {
        QPointer<ChatAutoSaver> saver;
        QUuid id;
        ~Ending()
        {
            if (saver && --saver->m_saving[id] <= 0)
                saver->m_saving.remove(id);
        }
    } ending{self, id};
    QFuture<PreparedCopy> preparing = QtConcurrent::run(&m_worker, [conversation = std::move(conversation)] {
        PreparedCopy copy;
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
    try {
        auto staged = organizer->stageText(WorkspaceKind::chat, name, copy.markdown, StageMode::replace);
        co_await staged;
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "ChatAutoSaver save failed: %s", error.what());
        co_return;
    }
    if (copy.json) {
        try {
            auto staged = organizer->stageChatJSON(uuidText(id) + QStringLiteral(".json"), *copy.json);
            co_await staged;
        } catch (const std::exception&) {
            // The transcript is what counts; the copy comes with the next save.
        }
    }
    if (!self)
        co_return;
    m_lastSaveAt.insert(id, m_nowMs());
    // Discarded while this save was under way: what it wrote goes too.
    if (m_forgotten.contains(id)) {
        auto removing = organizer->removeChat(name, uuidText(id) + QStringLiteral(".json"));
        co_await removing;
    }
}

QCoro::Task<void> ChatAutoSaver::forget(Conversation conversation)
{
    m_forgotten.insert(conversation.id);
    cancelPending(conversation.id);
    const QString name = filename(conversation);
    m_filenameCache.remove(conversation.id);
    m_lastSaveAt.remove(conversation.id);
    const std::shared_ptr<WorkspaceOrganizer> organizer = m_organizer;
    if (!organizer)
        co_return;
    auto removing = organizer->removeChat(name, uuidText(conversation.id) + QStringLiteral(".json"));
    co_await removing;
}

QString ChatAutoSaver::filename(const Conversation& conversation)
{
    const auto cached = m_filenameCache.constFind(conversation.id);
    if (cached != m_filenameCache.cend())
        return *cached;
    const QString name = redactedFileName(conversation, QStringLiteral("md"));
    m_filenameCache.insert(conversation.id, name);
    return name;
}
