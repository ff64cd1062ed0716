#pragma once

#include "conversation/Conversation.h"
#include "conversation/ConversationTranscript.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

class PrivacyRegistry;
class QTimer;
class TovimbleSettingsStore;
class WorkspaceOrganizer;

// Keeps a Markdown transcript, and a JSON copy, of the conversation open in
// the chat window in the workspace's "Chats" folder (the copy in its hidden
// ".json" folder), while the setting autoSaveChatsEnabled is on. A
// conversation is written at most about once every 2 seconds: the first
// change after a pause at once, a burst within 2 seconds of a save as one
// save 2 seconds after its last change.
//
// Ephemeral and incognito conversations are never written: they must not
// reach any disk, the guest's included. What is written is redacted
// (ConversationTranscript::redactedCopy), its file name included.
//
// The transcript's rules, which the conversation export shares, are
// ConversationTranscript's. Main thread only; the copy is redacted,
// rendered and encoded on a worker thread of the saver's own, one save
// after another, so a long conversation never holds up the window; the
// record of written paths is written there too. Failures are logged, never
// reported.
class ChatAutoSaver : public QObject, public ConversationTranscript {
    Q_OBJECT

public:
    // The open conversation of the chat window as it is now.
    using OpenConversationReader = std::function<std::optional<Conversation>()>;
    // Whether the conversation store keeps the conversation; asked on the
    // saver's thread.
    using StoredCheck = std::function<bool(const QUuid&)>;
    // The conversation as the store keeps it; none once it is gone.
    using StoredReader = std::function<std::optional<Conversation>(const QUuid&)>;

    static constexpr int throttleIntervalMs = 2000;

    // Neither the settings store nor the registry is owned. The guest paths
    // written for each conversation are kept in `recordFile` (none: in
    // memory only), so its copies are found again after a restart, under
    // names its earlier titles gave them too.
    ChatAutoSaver(std::shared_ptr<WorkspaceOrganizer> organizer, TovimbleSettingsStore* settingsStore,
                  PrivacyRegistry& privacyRegistry, QString recordFile = {}, QObject* parent = nullptr);
    ~ChatAutoSaver() override;

    // Follows `chatVM`'s signal activeConversationChanged(); `readOpen`
    // reads its open conversation. The chat view model is not retained.
    void start(QObject* chatVM, OpenConversationReader readOpen);
    // A conversation the store does not keep (a new chat before its first
    // turn, the chat an "/auto" run was typed in, whose note its run's
    // conversation keeps) is never copied: nothing could delete the copy.
    // None: every conversation counts as kept.
    void setStoredCheck(StoredCheck isStored) { m_isStored = std::move(isStored); }
    // Where reconcileWithGuest reads the conversations whose copies it
    // writes again. None: nothing is written again.
    void setStoredReader(StoredReader readStored) { m_readStored = std::move(readStored); }
    // The subscription's filter: no open conversation and repeats of the
    // value before (same id, updatedAt and number of messages) are dropped;
    // anything else goes to handle.
    void openConversationChanged(const std::optional<Conversation>& conversation);
    // Applies the switch, the privacy mode and the throttle; saves now or
    // schedules a save.
    void handle(const Conversation& conversation);
    // Writes the transcript and the JSON copy of the open version of the
    // conversation (else of the given one). Never throws.
    QCoro::Task<void> save(Conversation conversation);

    // The guest paths of the conversation's transcripts and JSON copies:
    // every one written, and, for a normal `known` version, those its
    // current title gives (a copy written before paths were recorded).
    QStringList writtenPaths(const QUuid& conversationID, const std::optional<Conversation>& known) const;
    // A deleted conversation: no save of it is made again. Ends once its
    // saves under way have ended, with the paths they and every earlier
    // save wrote, which it no longer records. Never throws.
    QCoro::Task<QStringList> forget(QUuid conversationID);
    // The conversations it has written copies of.
    QList<QUuid> recordedConversations() const { return m_written.keys(); }
    // The record read at the start may name copies the guest never kept (a
    // kill right after a copy, before the guest had it on its disk): once
    // the guest answers, those it does not hold leave the record. A copy
    // written again since the start counts as there. Never throws.
    QCoro::Task<void> reconcileWithGuest();
    // Paths read from the record that the guest has not yet confirmed.
    QStringList unconfirmedPaths() const { return m_unconfirmed.values(); }

    // The transcript's file name, chosen at the conversation's first save
    // and kept for the life of the process.
    QString filename(const Conversation& conversation);

    // For tests: the clock of the throttle, in milliseconds.
    void setClock(std::function<qint64()> nowMs);
    // True while a delayed save of the conversation waits.
    bool hasPendingSave(const QUuid& conversationID) const;
    // For tests: true while a save of the conversation is under way.
    bool isSaving(const QUuid& conversationID) const { return m_saving.contains(conversationID); }

signals:
    // The last save under way of the conversation has ended.
    void savesEnded(const QUuid& conversationID);

private slots:
    void chatConversationChanged();

private:
    struct PendingSave {
        QTimer* timer = nullptr;
        Conversation conversation;
    };
    bool isPrivate(const Conversation& conversation) const;
    std::optional<Conversation> readOpenConversation() const;
    void cancelPending(const QUuid& conversationID);
    void record(const QUuid& conversationID, const QString& path);
    void loadRecords();
    void storeRecords();

    std::shared_ptr<WorkspaceOrganizer> m_organizer;
    QPointer<TovimbleSettingsStore> m_settingsStore;
    PrivacyRegistry& m_privacyRegistry;
    QPointer<QObject> m_chatVM;
    OpenConversationReader m_readOpen;
    StoredCheck m_isStored;
    StoredReader m_readStored;
    std::optional<std::tuple<QUuid, QDateTime, qsizetype>> m_lastDelivered;
    QHash<QUuid, qint64> m_lastSaveAt;
    QHash<QUuid, PendingSave> m_pendingSaves;
    QHash<QUuid, QString> m_filenameCache;
    QSet<QUuid> m_forgotten;
    QString m_recordFile;
    QHash<QUuid, QStringList> m_written;  // guest paths, by conversation
    QSet<QString> m_unconfirmed;
    // Saves begun and not yet ended, by conversation.
    QHash<QUuid, int> m_saving;
    QElapsedTimer m_monotonic;
    std::function<qint64()> m_nowMs;
    // Last, so it is gone (its work ended) before anything the saves read.
    QThreadPool m_worker;
};
