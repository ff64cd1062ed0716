#pragma once

#include "branching/BranchRecords.h"
#include "branching/BranchTracker.h"

#include <QHash>
#include <QList>

// The branch tracker the Linux bridge consults for every change under
// "/mnt/workspace/": each conversation gets its own session, so a fork's
// writes stay apart from its parent's; writes go to the session's copies
// under "/root/.branches/<session id>/", deletes are only recorded, and
// reads see the copy or the recorded delete. Sessions and records are kept
// in a JSON file, so a restart finds the agent's writes where it left them.
// Main thread only.
class BranchTrackerService : public BranchTracker {
    Q_OBJECT

public:
    static constexpr const char* kWorkspaceRoot = "/mnt/workspace/";
    static constexpr const char* kBranchRoot = "/root/.branches/";

    // An empty `stateFile` keeps everything in memory.
    explicit BranchTrackerService(QString stateFile, QObject* parent = nullptr);

    // Whose changes the bridge's calls are (the conversation open in the
    // chat); none for changes made outside any conversation.
    void setCurrentConversation(std::optional<QUuid> conversationID);
    const std::optional<QUuid>& currentConversation() const { return m_currentConversation; }

    const QList<BranchSession>& sessions() const { return m_sessions; }
    // The active session of a conversation, if it changed anything yet.
    std::optional<BranchSession> activeSession(const std::optional<QUuid>& conversationID) const;
    // The latest record of each path changed in the session.
    QList<BranchFile> files(const QUuid& sessionID) const;
    // The record of a path in the current conversation's session.
    std::optional<BranchFile> file(const QString& guestPath) const;

    BranchSession ensureSession(const std::optional<QUuid>& conversationID, const std::optional<QString>& description);

    std::optional<QString> branchCopyPath(const QString& guestPath) const override;
    bool isDeletedOnBranch(const QString& guestPath) const override;
    // Throws std::invalid_argument for a path that leaves "/mnt/workspace/".
    QCoro::Task<QString> redirectWrite(QString guestPath, std::optional<QString> contentBefore,
                                       std::optional<QUuid> conversationID) override;
    void recordWrittenContent(const QString& guestPath, const QString& content) override;
    void recordDelete(const QString& guestPath, std::optional<QString> contentBefore,
                      std::optional<QUuid> conversationID) override;

    // A discarded conversation's changes are dropped: its reads see the
    // shared copies again. Answers the branch folders it used (the copies
    // stay in the guest until someone removes them).
    QStringList discardConversation(const QUuid& conversationID);
    // A fork merged into its parent hands its changes to the parent, whose
    // reads then see them; the parent's own record of a path gives way.
    void mergeConversation(const QUuid& forkID, const QUuid& parentID);

    // The path with "." and ".." worked out and repeated slashes folded,
    // when it still lies below "/mnt/workspace/"; none otherwise.
    static std::optional<QString> workspacePath(const QString& guestPath);
    // "/root/.branches/<session>/<path after /mnt/workspace/>".
    static QString branchPathOf(const QUuid& sessionID, const QString& workspacePath);

signals:
    void changed();

private:
    BranchSession* sessionOf(const std::optional<QUuid>& conversationID);
    const BranchSession* sessionOf(const std::optional<QUuid>& conversationID) const;
    BranchSession& ensureSessionRecord(const std::optional<QUuid>& conversationID);
    void store();
    void load();

    QString m_stateFile;
    QList<BranchSession> m_sessions;
    QHash<QUuid, QHash<QString, BranchFile>> m_files;  // by session, then path
    std::optional<QUuid> m_currentConversation;
};
