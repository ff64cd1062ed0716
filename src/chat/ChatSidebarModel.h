#pragma once

#include "conversation/Conversation.h"
#include "conversation/ConversationSummary.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <optional>
#include <QtQml/qqmlregistration.h>

class ChatViewModel;
Q_MOC_INCLUDE("chat/ChatViewModel.h")

// The narrow chat column's lists: the search hits grouped by conversation
// (at most three shown per group), the loaded conversations with forks
// indented under their parents, and the search run 150 ms after the query
// last changed. Everything it shows and does goes through the chat view
// model. Main thread only.
class ChatSidebarModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ChatViewModel* chat READ chat WRITE setChat NOTIFY chatChanged)
    // The query, trimmed, is not empty: the results replace the list.
    Q_PROPERTY(bool showsSearchResults READ showsSearchResults NOTIFY searchChanged)
    // One map per conversation with hits: conversationID, title,
    // sourcePlatform, hitCount, hits (row, role, snippet; the first 3).
    Q_PROPERTY(QVariantList searchGroups READ searchGroups NOTIFY searchChanged)
    // One map per row: conversationID, title, sourcePlatform, previewText,
    // indentLevel, hasParent, branchMessageCount (-1: no badge), isActive.
    Q_PROPERTY(QVariantList conversationEntries READ conversationEntries NOTIFY conversationsChanged)

public:
    static constexpr int kSearchDelayMs = 150;
    static constexpr int kHitsShown = 3;

    explicit ChatSidebarModel(QObject* parent = nullptr);

    ChatViewModel* chat() const { return m_chat; }
    void setChat(ChatViewModel* chat);

    bool showsSearchResults() const;
    QVariantList searchGroups() const;
    QVariantList conversationEntries() const;

    // "Clear search": empties the query and clears the results at once.
    Q_INVOKABLE void clearSearch();

    // Messages after the fork point; none when the conversation is no fork
    // or its anchor is not among its messages.
    static std::optional<int> branchMessageCount(const ConversationSummary& conversation);
    // The snippet as plain words: without its "<mark>" and "</mark>"
    // markers and the message's Markdown, on one line.
    static QString plainSnippet(const QString& snippet);
    // symbol, color (r, g, b as 0–1 list) and helpText of a platform badge.
    Q_INVOKABLE static QVariantMap platformBadge(const QString& platform);

signals:
    void chatChanged();
    void searchChanged();
    void conversationsChanged();

private:
    // The search's query, state, hits or the conversations changed.
    void noteSearchChanged();

    QPointer<ChatViewModel> m_chat;
    QTimer m_searchDelay;
    mutable std::optional<QVariantList> m_searchGroups;
    // The open conversation as the list last showed it.
    QString m_shownActiveID;
};
