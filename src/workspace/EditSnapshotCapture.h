#pragma once

#include "assistant/EditSnapshotStore.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class LinuxBridge;
class PrivacyRegistry;

// The one door through which the workspace's apps record their edits: it
// reads a file's current text, builds the snapshot (id, time, branch, the
// conversation it was made for) and hands it to the store. The chat tells
// it which conversation is open; edits made while an ephemeral or incognito
// conversation is open leave no snapshot. Main thread only.
class EditSnapshotCapture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentBranch READ currentBranchText NOTIFY currentBranchChanged)

public:
    EditSnapshotCapture(std::shared_ptr<EditSnapshotStore> store, LinuxBridge* bridge, const PrivacyRegistry& privacy,
                        QObject* parent = nullptr);

    const std::shared_ptr<EditSnapshotStore>& store() const { return m_store; }
    LinuxBridge* bridge() const;

    // The fork's id text while a fork is open; none on the main line.
    const std::optional<QString>& currentBranch() const { return m_currentBranch; }
    QString currentBranchText() const { return m_currentBranch.value_or(QString()); }
    void setCurrentBranch(std::optional<QString> branch);
    // The conversation open in the chat: its id stamps every snapshot, and
    // a fork (one with a parent) becomes the current branch; while a private
    // (ephemeral or incognito) one is open nothing is recorded.
    void followConversation(const std::optional<QUuid>& conversationID, const std::optional<QUuid>& parentID,
                            bool isPrivate);
    const std::optional<QUuid>& currentConversation() const { return m_currentConversation; }

    // The file's text, or none when it cannot be read (missing, no guest).
    // A read that failed for another reason than a missing file is noted:
    // the next edit of that path is recorded with its earlier state
    // unknown ("before": "unknown" in its metadata), never as a creation.
    QCoro::Task<std::optional<QString>> readCurrentContent(QString path);
    // Whether a snapshot's empty "before" is unknown rather than "no file".
    static bool isBeforeUnknown(const EditSnapshot& snapshot);
    // Whether the fork's earlier edits of the snapshot's file went from the
    // bounded history (AgentEditSnapshotStore::Limits): what the file held
    // before the fork is unknown to a discard, though the snapshot's own
    // "before" still undoes its own edit.
    static bool hasEarlierEditsDropped(const EditSnapshot& snapshot);
    // The metadata's key, and its values: this file's earlier edits on the
    // fork went, or only other files' did.
    static constexpr char kForkEditsDropped[] = "forkEditsDropped";
    static constexpr char kThisFile[] = "file";
    static constexpr char kOtherFiles[] = "others";
    // The metadata (a JSON object's compact text, or empty) with `key` set.
    static QString withMetadata(const QString& metadata, const QString& key, const QString& value);

    struct Edit {
        QString filePath;
        QString operation;
        QString toolName;
        QString appID;
        std::optional<QString> before;
        std::optional<QString> after;
        QHash<QString, QString> metadata;
        std::optional<QString> conversationID;  // default: the open conversation
        std::optional<QString> branch;          // default: the current branch
        // The person's own change (a revert in the History window): kept on
        // the main line even while a fork is open, so discarding the fork
        // never undoes it.
        bool byPerson = false;
    };
    // Hands one edit to the store, which records it off this thread; the
    // snapshot's id, or none when nothing is recorded (a private
    // conversation, no database). snapshotRecorded tells when it landed.
    // Never throws.
    std::optional<QString> captureEdit(const Edit& edit);

    // A whole file a tool staged (a chart, a workbook), recorded only while
    // a fork is open, so that discarding the fork removes it again. Its
    // bytes are not kept, only their SHA-256 ("sha256" in the metadata);
    // a file that replaced another has its earlier state unknown.
    std::optional<QString> captureStagedFile(const QString& path, const QByteArray& bytes, const QString& toolName,
                                            const QString& appID, bool created);
    // The SHA-256 (hex) a staged file's snapshot holds; none for a text edit.
    static std::optional<QString> stagedDigest(const EditSnapshot& snapshot);

    // The metadata as a compact JSON object; empty for none.
    static QString metadataText(const QHash<QString, QString>& metadata);

signals:
    void currentBranchChanged();
    // A snapshot was stored: the history can reload.
    void snapshotRecorded(const QString& id);

private:
    std::shared_ptr<EditSnapshotStore> m_store;
    QPointer<LinuxBridge> m_bridge;
    const PrivacyRegistry& m_privacy;
    std::optional<QString> m_currentBranch;
    std::optional<QUuid> m_currentConversation;
    bool m_currentIsPrivate = false;
    QSet<QString> m_unreadablePaths;
};
