/*
 * Turns the chat view model's conversations and search hits into plain maps and lists for the
 * sidebar. Changes of the query restart a single-shot timer that runs the search, and the chat's
 * signals are passed on as searchChanged and conversationsChanged. The search groups are cached
 * until noteSearchChanged drops them, while the conversation entries are built anew on each call.
 * Without a chat both lists are empty.
 */
#include "chat/ChatSidebarModel.h"

#include "chat/ChatListModels.h"
#include "chat/ChatViewModel.h"
#include "chat/ConversationSidebarModel.h"
#include "chat/MarkdownPreview.h"
#include "core/UuidText.h"

#include <QSet>

#include <functional>

using namespace Qt::StringLiterals;

ChatSidebarModel::ChatSidebarModel(QObject* parent) : QObject(parent)
{
    // Each start() begins the wait again, so a burst of typing leads to one search, kSearchDelayMs
    // after the last change.
    m_searchDelay.setSingleShot(true);
    m_searchDelay.setInterval(kSearchDelayMs);
    connect(&m_searchDelay, &QTimer::timeout, this, [this] {
        // The timer may still be running when the chat is set to null.
        if (m_chat)
            m_chat->performSearch();
    });
}

void ChatSidebarModel::setChat(ChatViewModel* chat)
{
    if (m_chat == chat)
        return;
    // The chat and its hit list are separate senders, so each needs its own disconnect; otherwise
    // the former chat's hits would go on dropping this model's cache.
    if (m_chat) {
        disconnect(m_chat, nullptr, this, nullptr);
        disconnect(m_chat->searchResultList(), nullptr, this, nullptr);
    }
    m_chat = chat;
    if (m_chat) {
        connect(m_chat, &ChatViewModel::searchQueryChanged, this, [this] {
            // The search waits for the timer, but the notice goes out at once, because
            // showsSearchResults depends on the query alone.
            m_searchDelay.start();
            noteSearchChanged();
        });
        connect(m_chat, &ChatViewModel::isSearchingChanged, this, &ChatSidebarModel::noteSearchChanged);
        // Once per search, not once per row: each notice rebuilds the groups
        // and every row of the view, and fifty hits came in one at a time.
        // Hits of the same messages in another order or with other snippets
        // come this way too.
        connect(m_chat->searchResultList(), &SearchResultListModel::hitsChanged, this,
                &ChatSidebarModel::noteSearchChanged);
        connect(m_chat, &ChatViewModel::conversationsChanged, this, &ChatSidebarModel::conversationsChanged);
        // The groups carry conversation titles, so a changed conversation list makes the cached
        // groups stale as well.
        connect(m_chat, &ChatViewModel::conversationsChanged, this, &ChatSidebarModel::noteSearchChanged);
        // The open conversation's rows change with every streamed change;
        // the list shows only which conversation is open.
        m_shownActiveID = m_chat->activeConversationID();
        connect(m_chat, &ChatViewModel::activeConversationChanged, this, [this] {
            const QString activeID = m_chat->activeConversationID();
            if (activeID == m_shownActiveID)
                return;
            m_shownActiveID = activeID;
            emit conversationsChanged();
        });
        // Shown: one search with the current query.
        m_searchDelay.start();
    }
    // Sent for a null chat too, so that views reread and empty themselves.
    emit chatChanged();
    noteSearchChanged();
    emit conversationsChanged();
}

void ChatSidebarModel::noteSearchChanged()
{
    // The cache goes before the signal: a view rereads searchGroups while handling it and would
    // otherwise get the old groups.
    m_searchGroups.reset();
    emit searchChanged();
}

bool ChatSidebarModel::showsSearchResults() const
{
    // A query of spaces alone counts as no search, so the conversation list stays in view.
    return m_chat && !m_chat->searchQuery().trimmed().isEmpty();
}

QVariantList ChatSidebarModel::searchGroups() const
{
    // Kept until the search changes: the view reads it in several places.
    if (m_searchGroups)
        return *m_searchGroups;
    QVariantList groups;
    if (!m_chat)
        return groups;
    // Rows of the flat hit list, to open a hit by its place.
    QHash<QString, int> rowOf;
    const QList<SearchHit>& hits = m_chat->searchResults();
    for (int row = 0; row < hits.size(); ++row)
        rowOf.insert(hits.at(row).id(), row);
    // Only the first kHitsShown hits of a conversation are listed, while hitCount gives the size
    // of the whole group. Each hit carries its row in the flat list, not its place in the group;
    // -1 means the flat list lacks it.
    for (const auto& [conversation, groupHits] : m_chat->searchResultConversations()) {
        QVariantList shown;
        for (const SearchHit& hit : groupHits.mid(0, kHitsShown)) {
            shown.append(QVariantMap{{u"row"_s, rowOf.value(hit.id(), -1)},
                                     {u"role"_s, toString(hit.role)},
                                     {u"snippet"_s, plainSnippet(hit.snippet)}});
        }
        groups.append(QVariantMap{{u"conversationID"_s, uuidText(conversation.id)},
                                  {u"title"_s, conversation.title},
                                  {u"sourcePlatform"_s, conversation.sourcePlatform.value_or(QString())},
                                  {u"hitCount"_s, int(groupHits.size())},
                                  {u"hits"_s, shown}});
    }
    m_searchGroups = groups;
    return groups;
}

QVariantList ChatSidebarModel::conversationEntries() const
{
    QVariantList entries;
    if (!m_chat)
        return entries;
    const QList<ConversationSummary>& conversations = m_chat->conversations();
    const QHash<QUuid, QList<ConversationSummary>> forks = ConversationSidebarModel::forksByParent(conversations);
    const QString activeID = m_chat->activeConversationID();
    QSet<QUuid> seen;
    // Adds a conversation and then, depth first, its forks one level deeper. With roots A and D, B
    // forked from A and C from B, the entries are A 0, B 1, C 2, D 0. An id already seen is passed
    // over, so it gets one entry. It is a std::function because the lambda calls itself by name.
    std::function<void(const ConversationSummary&, int)> add = [&](const ConversationSummary& conversation, int level) {
        if (seen.contains(conversation.id))
            return;
        seen.insert(conversation.id);
        // -1 stands for no count, since 0 is a real one: a fork with nothing added yet.
        const std::optional<int> branchCount = branchMessageCount(conversation);
        entries.append(QVariantMap{{u"conversationID"_s, uuidText(conversation.id)},
                                   {u"title"_s, conversation.title},
                                   {u"sourcePlatform"_s, conversation.sourcePlatform.value_or(QString())},
                                   {u"previewText"_s, markdownPreviewLine(conversation.previewText)},
                                   {u"indentLevel"_s, level},
                                   {u"hasParent"_s, conversation.parentID.has_value()},
                                   {u"branchMessageCount"_s, branchCount.value_or(-1)},
                                   {u"isActive"_s, uuidText(conversation.id) == activeID}});
        for (const ConversationSummary& fork : forks.value(conversation.id))
            add(fork, level + 1);
    };
    // All ids are gathered before the roots are chosen, because a fork may stand ahead of its
    // parent in the list.
    QSet<QUuid> ids;
    for (const ConversationSummary& conversation : conversations)
        ids.insert(conversation.id);
    // Roots in the list's order; a fork whose parent is gone counts as one.
    for (const ConversationSummary& conversation : conversations) {
        if (!conversation.parentID || !ids.contains(*conversation.parentID))
            add(conversation, 0);
    }
    return entries;
}

void ChatSidebarModel::clearSearch()
{
    if (!m_chat)
        return;
    m_chat->setSearchQuery(QString());
    // Stopped only after the query is set, since a searchQueryChanged from that call starts the
    // timer; the search below then runs at once and is not repeated after the delay.
    m_searchDelay.stop();
    m_chat->performSearch();
}

// Counts the messages after the fork point. With ids a, b, c, d and a fork from b, i is 1 and the
// count is 4 - 2 = 2; a fork from d gives 0. There is no count for a conversation that is not a
// fork or whose list lacks the fork message.
std::optional<int> ChatSidebarModel::branchMessageCount(const ConversationSummary& conversation)
{
    if (!conversation.parentID || !conversation.forkedFromMessageID)
        return std::nullopt;
    for (qsizetype i = 0; i < conversation.messageIDs.size(); ++i) {
        if (conversation.messageIDs.at(i) == *conversation.forkedFromMessageID)
            return int(std::max<qsizetype>(0, conversation.messageIDs.size() - (i + 1)));
    }
    return std::nullopt;
}

QString ChatSidebarModel::plainSnippet(const QString& snippet)
{
    QString marked = snippet;
    // The marks go first, so the Markdown pass sees the message's own text without them.
    marked.remove(u"<mark>"_s);
    marked.remove(u"</mark>"_s);
    // Messages are Markdown: a snippet reads as the words the chat shows.
    return markdownPreviewLine(marked, marked.size());
}

QVariantMap ChatSidebarModel::platformBadge(const QString& platform)
{
    struct Known {
        const char16_t* key;
        const char16_t* symbol;
        double red, green, blue;
        const char16_t* help;
    };
    static constexpr Known known[] = {
        {u"telegram", u"paperplane.fill", 0.15, 0.55, 0.85, u"From Telegram"},
        {u"slack", u"number", 0.45, 0.2, 0.55, u"From Slack"},
        {u"discord", u"gamecontroller.fill", 0.34, 0.4, 0.85, u"From Discord"},
        {u"whatsapp", u"phone.fill", 0.15, 0.7, 0.3, u"From WhatsApp"},
    };
    for (const Known& entry : known) {
        // The match is exact and case-sensitive: "slack" gets its own badge, "Slack" the general
        // one below.
        if (platform == QStringView(entry.key))
            return {{u"symbol"_s, QString::fromUtf16(entry.symbol)},
                    {u"color"_s, QVariantList{entry.red, entry.green, entry.blue}},
                    {u"helpText"_s, QString::fromUtf16(entry.help)}};
    }
    // Any other key: its words capitalised.
    QStringList words = platform.split(u' ');
    // Only the first letter of each word stays a capital: "my BOT" gives "From My Bot". The split
    // keeps empty parts, so repeated spaces survive the join.
    for (QString& word : words) {
        if (!word.isEmpty())
            word = word.left(1).toUpper() + word.mid(1).toLower();
    }
    return {{u"symbol"_s, u"bubble.left.fill"_s},
            {u"color"_s, QVariantList{0.56, 0.56, 0.58}},
            {u"helpText"_s, u"From "_s + words.join(u' ')}};
}
