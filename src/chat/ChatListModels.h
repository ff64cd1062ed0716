#pragma once

#include "conversation/Conversation.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationSummary.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QtQml/qqmlregistration.h>

class MarkdownBlockModel;

// The list models the chat views show. Each is brought in step with a new
// list by message or conversation id, row by row (insert, move, change,
// remove), never reset, so a streamed delta redraws one row.

// A list whose rows are records with an identity, kept in step by it.
class RowSyncedListModel : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

protected:
    // Brings `rows` in step with `target` by `keyOf(row)`: rows that left
    // are removed, the rest moved into place and changed where they differ,
    // new ones inserted.
    template <class Row, class KeyOf>
    void syncRows(QList<Row>& rows, const QList<Row>& target, KeyOf keyOf)
    {
        syncRows(rows, target, keyOf, [](const Row&, const Row&) { return QList<int>(); });
    }
    // As above; a changed row names the roles `changedRoles(old, new)`
    // gives (every role when it gives none), so a view refreshes only those.
    template <class Row, class KeyOf, class ChangedRoles>
    void syncRows(QList<Row>& rows, const QList<Row>& target, KeyOf keyOf, ChangedRoles changedRoles);
};

template <class Row, class KeyOf, class ChangedRoles>
void RowSyncedListModel::syncRows(QList<Row>& rows, const QList<Row>& target, KeyOf keyOf, ChangedRoles changedRoles)
{
    using Key = std::decay_t<decltype(keyOf(target.front()))>;
    const auto rowChanged = [this](int row, const QList<int>& roles) {
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed, roles);
    };
    QSet<Key> wanted;
    wanted.reserve(target.size());
    for (const Row& row : target)
        wanted.insert(keyOf(row));
    for (int row = int(rows.size()) - 1; row >= 0; --row) {
        if (!wanted.contains(keyOf(rows[row]))) {
            beginRemoveRows({}, row, row);
            rows.removeAt(row);
            endRemoveRows();
        }
    }
    for (int i = 0; i < int(target.size()); ++i) {
        const Row& next = target[i];
        if (i < rows.size() && keyOf(rows[i]) == keyOf(next)) {
            if (!(rows[i] == next)) {
                const QList<int> roles = changedRoles(rows[i], next);
                rows[i] = next;
                rowChanged(i, roles);
            }
            continue;
        }
        int found = -1;
        for (int j = i + 1; j < int(rows.size()); ++j) {
            if (keyOf(rows[j]) == keyOf(next)) {
                found = j;
                break;
            }
        }
        if (found >= 0) {
            beginMoveRows({}, found, found, {}, i);
            rows.move(found, i);
            endMoveRows();
            if (!(rows[i] == next)) {
                const QList<int> roles = changedRoles(rows[i], next);
                rows[i] = next;
                rowChanged(i, roles);
            }
        } else {
            beginInsertRows({}, i, i);
            rows.insert(i, next);
            endInsertRows();
        }
    }
    // Left over only when the target repeats an id.
    if (rows.size() > target.size()) {
        beginRemoveRows({}, int(target.size()), int(rows.size()) - 1);
        rows.resize(target.size());
        endRemoveRows();
    }
}

// The conversation list of the sidebar, by summary.
class ConversationListModel : public RowSyncedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat view model")

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        IsPinnedRole,
        FolderNameRole,
        UpdatedAtRole,
        CreatedAtRole,
        PreviewRole,
        PrivacyRole,
        ParentIDRole,
        SourcePlatformRole,
    };

    using RowSyncedListModel::RowSyncedListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<ConversationSummary>& conversations() const { return m_rows; }
    void setConversations(const QList<ConversationSummary>& conversations);

private:
    QList<ConversationSummary> m_rows;
};

// The messages of the open conversation.
class MessageListModel : public RowSyncedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat view model")

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        RoleRole,
        TextRole,
        ToolCallsRole,  // list of {id, name, arguments}
        HasToolResultRole,
        ToolResultContentRole,
        ToolResultIsErrorRole,
        TimestampRole,
        ModelUsedRole,
        StopReasonRole,
        // The metadata the bubble's facts line and shadow marks read:
        // {modelUsed, tokensUsed, costUSD, groundingStatus, groundingNote,
        // wasShadow, appUsed}, absent fields left out; empty without
        // metadata.
        MetadataRole,
        // The files the message's calls wrote ({name, path} each), only of
        // calls whose result came back without an error: a write the person
        // denied, or one still waiting, has no card.
        DeliverablesRole,
        // The text as typed, for rows that show it so (the person's words);
        // empty for a reply, whose text comes through MarkdownRole.
        PlainTextRole,
        HasTextRole,
        // A reply's MarkdownBlockModel, kept here and brought up to date with
        // its text: a streamed update changes its blocks without the whole
        // reply passing through the row's script properties (each pass made
        // a script string of it, and the script heap's collections stalled
        // frames). Null for other rows.
        MarkdownRole,
    };

    using RowSyncedListModel::RowSyncedListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<AssistantMessage>& messages() const { return m_rows; }
    void setMessages(const QList<AssistantMessage>& messages);
    // The row of the message with that id; -1 when none has it.
    Q_INVOKABLE int rowOf(const QString& messageID) const;

private:
    QList<AssistantMessage> m_rows;
    // The block models handed out for replies, by message id; made when a
    // view first asks for one.
    mutable QHash<QUuid, MarkdownBlockModel*> m_markdown;
    // The ids of the calls whose result succeeded.
    QSet<QString> m_succeededCalls;
};

// The hits of a full-text search over the stored conversations.
class SearchResultListModel : public RowSyncedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat view model")

public:
    enum Role {
        ConversationIDRole = Qt::UserRole + 1,
        ConversationTitleRole,
        MessageIDRole,
        RoleRole,
        SnippetRole,  // matched terms between "<mark>" and "</mark>"
        TimestampRole,
    };

    using RowSyncedListModel::RowSyncedListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<SearchHit>& hits() const { return m_rows; }
    // Row by row, as the list's views need; hitsChanged once at the end.
    void setHits(const QList<SearchHit>& hits);

signals:
    // The hits were set, after all their rows' own signals: for readers of
    // the whole list, who need not follow each row.
    void hitsChanged();

private:
    QList<SearchHit> m_rows;
};
