#pragma once

#include "assistant/ReplayStore.h"
#include "core/ComponentError.h"
#include "storage/ConversationKeyedStore.h"

#include <QString>
#include <QThreadPool>

#include <memory>

enum class ReplayStoreErrorCode {
    privateConversation,  // an ephemeral or incognito conversation is never kept
    notFound,             // no recording of that turn
    unreadable,           // the file could not be read
    undecodable,          // the file is no snapshot
};

class ReplayStoreError : public ComponentError<ReplayStoreErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The recorded turns as files: "<turn id>.json" in one folder, the newest
// `retentionLimit` kept. Every read and write runs on one worker thread of
// its own, in the order the calls came, so a turn never waits for the disk
// and a load after a save sees it. The index is read at its first use; a
// hidden ".index.json" beside the files keeps each file's header (by size
// and time), so only files changed since are decoded again.
//
// Only normal conversations are kept: a snapshot of an ephemeral or
// incognito one is refused. A snapshot is bounded before it is written: the
// conversation before the turn keeps its last `historyMessageLimit`
// messages, and any one text its first `textCharacterLimit` characters.
//
// A deleted conversation's recordings go with it, their lines in the index
// file too.
class ReplayFileStore final : public ReplayStore, public ConversationKeyedStore {
public:
    static constexpr int defaultRetentionLimit = 200;
    static constexpr qsizetype historyMessageLimit = 40;
    static constexpr qsizetype textCharacterLimit = 200'000;
    static constexpr const char* indexFileName = ".index.json";

    explicit ReplayFileStore(QString directory, int retentionLimit = defaultRetentionLimit);
    // Waits for the saves handed over so far.
    ~ReplayFileStore() override;

    const QString& directory() const { return m_directory; }

    // Throws ReplayStoreError when the conversation is not a normal one;
    // a write that fails later is logged and the snapshot dropped.
    void save(const ReplaySnapshot& snapshot) override;
    QCoro::Task<QList<ReplaySnapshotHeader>> loadIndex() override;
    QCoro::Task<ReplaySnapshot> load(QUuid turnID) override;
    QCoro::Task<QByteArray> bundle(QUuid turnID) override;

    // Blocks until every save handed over so far is on disk.
    void waitForWrites();

    QString keyedStoreName() const override { return QStringLiteral("The replay store"); }
    // After the saves handed over before it.
    QCoro::Task<bool> forgetConversation(QUuid conversationID) override;

    // The snapshot as it is written: the history before the turn cut to its
    // newest messages (a note says how many were left out), long texts cut.
    static ReplaySnapshot bounded(ReplaySnapshot snapshot);

private:
    struct Files;

    QString m_directory;
    std::shared_ptr<Files> m_files;  // touched only on the worker
    QThreadPool m_worker;            // declared last: stopped first
};
