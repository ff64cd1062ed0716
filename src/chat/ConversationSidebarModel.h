#pragma once

#include "chat/ChatListModels.h"
#include "conversation/ConversationSummary.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class ChatViewModel;
Q_MOC_INCLUDE("chat/ChatViewModel.h")

// The rows of the conversation sidebar: the chat's conversations, newest
// first, filtered by folder, in a "Pinned" section and then by how recently
// they changed ("Today", "Yesterday", "This Week", "Older"), each fork
// indented under its parent. A fork whose parent no longer exists is listed
// at top level, so it can still be found; a folder filter whose folder has
// gone is dropped. Rebuilt whenever the chat's list or open conversation
// changes, row by row: a person scrolled down the list keeps their place
// while other rows change. Main thread only.
class ConversationSidebarModel : public RowSyncedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ChatViewModel* chat READ chat WRITE setChat NOTIFY chatChanged)
    // Empty: every folder.
    Q_PROPERTY(QString selectedFolder READ selectedFolder NOTIFY selectedFolderChanged)
    Q_PROPERTY(QStringList folderNames READ folderNames NOTIFY rowsRebuilt)
    // "" while rows exist, else what the empty list says.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY rowsRebuilt)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        IsPinnedRole,
        FolderNameRole,
        SectionRole,
        IndentLevelRole,
        IsActiveRole,
        PrivacyRole,
        HasParentRole,
        PreviewTextRole,
        DivergenceCountRole,
        TimeTextRole,
        TitleHeadRole,
        TitleStampRole,
        RunGoalRole,
    };

    struct Row {
        ConversationSummary conversation;
        QString section;
        int indentLevel = 0;
        int divergenceCount = 0;
        bool operator==(const Row&) const = default;
    };

    explicit ConversationSidebarModel(QObject* parent = nullptr);

    ChatViewModel* chat() const;
    void setChat(ChatViewModel* chat);
    const QString& selectedFolder() const { return m_selectedFolder; }
    QStringList folderNames() const;
    QString emptyText() const;

    // A chip's click: selects the folder, or clears the filter when it was
    // the selected one ("" for "All").
    Q_INVOKABLE void selectFolder(const QString& folder);
    // The row of the open conversation; -1 when it is not listed.
    Q_INVOKABLE int activeRow() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The rows for a list at a moment; pure.
    static QList<Row> buildRows(const QList<ConversationSummary>& conversations, const QString& folder, const QDateTime& now);
    // The forks of each listed conversation, oldest first.
    static QHash<QUuid, QList<ConversationSummary>> forksByParent(const QList<ConversationSummary>& conversations);
    // How many messages a fork and its parent have moved apart since the
    // fork point; 0 for a conversation that is no fork.
    static int divergenceCount(const ConversationSummary& conversation, const QList<ConversationSummary>& conversations);
    // How long ago `updatedAt` was, short: "now", "5 min ago", "3 hr ago", …
    static QString timeText(const QDateTime& updatedAt, const QDateTime& now);
    // A title that ends in " — " and a short part with a figure ("Autonomous
    // Task — 15 Dec 2025 14:32") splits there: the row elides the head and
    // always shows the stamp, which tells such titles apart. Other titles
    // are all head.
    struct TitleParts {
        QString head;
        QString stamp;
    };
    static TitleParts splitTitle(const QString& title);
    // "Today", "Yesterday", "This Week" or "Older" for a change at `updatedAt`.
    static QString dateGroup(const QDateTime& updatedAt, const QDateTime& now);

signals:
    void chatChanged();
    void selectedFolderChanged();
    void rowsRebuilt();

private:
    void rebuild();
    void followActive();

    QPointer<ChatViewModel> m_chat;
    QString m_selectedFolder;
    QString m_activeID;
    QList<Row> m_rows;
};
