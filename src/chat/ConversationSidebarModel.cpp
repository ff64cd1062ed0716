/*
 * Turns the chat's conversation summaries into the flat rows a list view shows, and keeps those
 * rows current. A changed list, a new chat or a new folder filter goes through rebuild(), which
 * computes the wanted rows with the static functions and syncs them into m_rows. A change of the
 * open conversation alone goes through followActive(), which leaves the rows as they are. The
 * static functions take the list and the moment as arguments and touch no member, so their results
 * depend on their input alone.
 */
#include "chat/ConversationSidebarModel.h"

#include "chat/ChatViewModel.h"
#include "chat/MarkdownPreview.h"
#include "storage/ConversationPrivacy.h"
#include "core/UuidText.h"

#include <algorithm>

using namespace Qt::StringLiterals;

ChatViewModel* ConversationSidebarModel::chat() const
{
    return m_chat;
}

ConversationSidebarModel::ConversationSidebarModel(QObject* parent) : RowSyncedListModel(parent) {}

// Connections to the former chat are cut before the pointer moves on, or its changes would go on
// triggering rebuilds here. A null chat is allowed: rebuild() then empties the list. The folder
// filter survives the switch only if the new chat has a folder of that name.
void ConversationSidebarModel::setChat(ChatViewModel* chat)
{
    if (m_chat == chat)
        return;
    if (m_chat)
        disconnect(m_chat, nullptr, this, nullptr);
    m_chat = chat;
    if (m_chat) {
        connect(m_chat, &ChatViewModel::conversationsChanged, this, &ConversationSidebarModel::rebuild);
        connect(m_chat, &ChatViewModel::activeConversationChanged, this, &ConversationSidebarModel::followActive);
    }
    emit chatChanged();
    rebuild();
}

QStringList ConversationSidebarModel::folderNames() const
{
    return m_chat ? m_chat->folderNames() : QStringList();
}

// Reads m_rows, so its answer is current only once rebuild() has synced them; that is why it is
// announced by rowsRebuilt.
QString ConversationSidebarModel::emptyText() const
{
    if (!m_rows.isEmpty())
        return {};
    return m_chat && !m_chat->conversations().isEmpty() ? u"No conversations in this folder"_s
                                                        : u"No conversations yet"_s;
}

void ConversationSidebarModel::selectFolder(const QString& folder)
{
    // With "Work" selected, a click on "Work" gives "" and shows all folders. With nothing
    // selected, a click on "All" gives "" again, and the check below returns without a rebuild.
    const QString next = folder == m_selectedFolder ? QString() : folder;
    if (next == m_selectedFolder)
        return;
    m_selectedFolder = next;
    emit selectedFolderChanged();
    rebuild();
}

// Counts calendar days in local time, not spans of 24 hours: a change at 23:50 is "Yesterday"
// twenty minutes later. Six days back is still "This Week", seven is "Older".
QString ConversationSidebarModel::dateGroup(const QDateTime& updatedAt, const QDateTime& now)
{
    const QDate day = updatedAt.toLocalTime().date();
    const QDate today = now.toLocalTime().date();
    if (day == today)
        return u"Today"_s;
    if (day == today.addDays(-1))
        return u"Yesterday"_s;
    if (day.daysTo(today) <= 6)
        return u"This Week"_s;
    return u"Older"_s;
}

QHash<QUuid, QList<ConversationSummary>> ConversationSidebarModel::forksByParent(const QList<ConversationSummary>& conversations)
{
    QSet<QUuid> ids;
    for (const ConversationSummary& conversation : conversations)
        ids.insert(conversation.id);
    QHash<QUuid, QList<ConversationSummary>> forks;
    for (const ConversationSummary& conversation : conversations) {
        // Only a parent in the list gets an entry. buildRows() uses the same test to decide what
        // is top level, and the two must agree, or a fork would be neither a root nor under a
        // parent.
        if (conversation.parentID && ids.contains(*conversation.parentID))
            forks[*conversation.parentID].append(conversation);
    }
    for (QList<ConversationSummary>& list : forks)
        std::stable_sort(list.begin(), list.end(),
                         [](const ConversationSummary& a, const ConversationSummary& b) { return a.createdAt < b.createdAt; });
    return forks;
}

// Each root brings its whole tree of forks with it. Section and folder filter are decided by the
// root alone, so a pinned fork, or one filed in another folder, stays under its parent. Roots run
// newest change first, the forks below them oldest first.
QList<ConversationSidebarModel::Row> ConversationSidebarModel::buildRows(const QList<ConversationSummary>& conversations,
                                                                        const QString& folder, const QDateTime& now)
{
    QList<ConversationSummary> sorted = conversations;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ConversationSummary& a, const ConversationSummary& b) { return a.updatedAt > b.updatedAt; });
    QSet<QUuid> ids;
    for (const ConversationSummary& conversation : conversations)
        ids.insert(conversation.id);
    const QHash<QUuid, QList<ConversationSummary>> forks = forksByParent(conversations);

    QList<Row> rows;
    // Depth first; `seen` stops a loop of forks that name each other.
    QSet<QUuid> seen;
    // A std::function and not auto, because the lambda has to call itself by name.
    std::function<void(const ConversationSummary&, int, const QString&)> addTree = [&](const ConversationSummary& conversation,
                                                                                 int depth, const QString& section) {
        if (seen.contains(conversation.id))
            return;
        seen.insert(conversation.id);
        rows.append({conversation, section, depth, divergenceCount(conversation, conversations)});
        for (const ConversationSummary& fork : forks.value(conversation.id))
            addTree(fork, depth + 1, section);
    };
    const auto isTopLevel = [&](const ConversationSummary& conversation) {
        return !conversation.parentID || !ids.contains(*conversation.parentID);
    };
    const auto inFolder = [&](const ConversationSummary& conversation) {
        return folder.isEmpty() || conversation.folderName.value_or(QString()) == folder;
    };

    for (const ConversationSummary& conversation : sorted) {
        if (conversation.isPinned && isTopLevel(conversation) && inFolder(conversation))
            addTree(conversation, 0, u"Pinned"_s);
    }
    // One pass per group keeps the rows of a section next to each other, and the sorted order
    // holds within it.
    for (const QString& group : {u"Today"_s, u"Yesterday"_s, u"This Week"_s, u"Older"_s}) {
        for (const ConversationSummary& conversation : sorted) {
            if (!conversation.isPinned && isTopLevel(conversation) && inFolder(conversation)
                && dateGroup(conversation.updatedAt, now) == group)
                addTree(conversation, 0, group);
        }
    }
    return rows;
}

// Takes the larger of the fork's own new messages and the difference between both sides. Fork a b
// c d, split off after b, has 2 messages since; parent a b c d e f g has 5; the difference is 3,
// so the result is 3. A missing parent or fork point in the fork gives 0.
int ConversationSidebarModel::divergenceCount(const ConversationSummary& conversation, const QList<ConversationSummary>& conversations)
{
    if (!conversation.parentID || !conversation.forkedFromMessageID)
        return 0;
    const auto parent = std::find_if(conversations.begin(), conversations.end(),
                                     [&](const ConversationSummary& candidate) { return candidate.id == *conversation.parentID; });
    if (parent == conversations.end())
        return 0;
    const auto positionIn = [&](const ConversationSummary& holder) -> qsizetype {
        for (qsizetype i = 0; i < holder.messageIDs.size(); ++i) {
            if (holder.messageIDs.at(i) == *conversation.forkedFromMessageID)
                return i;
        }
        return -1;
    };
    const qsizetype own = positionIn(conversation);
    if (own < 0)
        return 0;
    const qsizetype forkAfter = std::max<qsizetype>(0, conversation.messageIDs.size() - own - 1);
    const qsizetype parentAfter = std::max<qsizetype>(0, parent->messageIDs.size() - positionIn(*parent) - 1);
    const qsizetype apart = forkAfter > parentAfter ? forkAfter - parentAfter : parentAfter - forkAfter;
    return int(std::max(forkAfter, apart));
}

QString ConversationSidebarModel::timeText(const QDateTime& updatedAt, const QDateTime& now)
{
    // A time ahead of `now` counts as zero seconds and reads "now".
    const qint64 seconds = std::max<qint64>(0, updatedAt.secsTo(now));
    if (seconds < 60)
        return u"now"_s;
    if (seconds < 3600)
        return u"%1 min ago"_s.arg(seconds / 60);
    if (seconds < 86400)
        return u"%1 hr ago"_s.arg(seconds / 3600);
    // Each unit is cut down, not rounded: 13 days give "1 wk ago", 29 days "4 wk ago", 364 days
    // "12 mo ago".
    const qint64 days = seconds / 86400;
    if (days < 7)
        return days == 1 ? u"1 day ago"_s : u"%1 days ago"_s.arg(days);
    if (days < 30)
        return u"%1 wk ago"_s.arg(days / 7);
    if (days < 365)
        return u"%1 mo ago"_s.arg(days / 30);
    return u"%1 yr ago"_s.arg(days / 365);
}

void ConversationSidebarModel::rebuild()
{
    // A filter whose folder no conversation carries any more is dropped.
    if (!m_selectedFolder.isEmpty() && !folderNames().contains(m_selectedFolder)) {
        m_selectedFolder.clear();
        emit selectedFolderChanged();
    }
    const QList<Row> target =
        m_chat ? buildRows(m_chat->conversations(), m_selectedFolder, QDateTime::currentDateTime()) : QList<Row>();
    syncRows(m_rows, target, [](const Row& row) { return row.conversation.id; });
    // The times are told afresh ("5 min ago"), as a reset of the list told them.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), {TimeTextRole});
    // Follows the sync, since the mark is announced for the rows now in m_rows. The signal after
    // it makes bound views read folderNames and emptyText again.
    followActive();
    emit rowsRebuilt();
}

// The open conversation changes on every update of a streaming reply;
// only which one it is shows here, and another one moves the mark in place.
void ConversationSidebarModel::followActive()
{
    const QString active = m_chat ? m_chat->activeConversationID() : QString();
    if (active == m_activeID)
        return;
    // Stored before the signal, because data() compares against it when the view asks again. The
    // whole range is announced, which covers both the row losing the mark and the one gaining it.
    m_activeID = active;
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1), {IsActiveRole});
}

int ConversationSidebarModel::activeRow() const
{
    for (qsizetype row = 0; row < m_rows.size(); ++row) {
        if (uuidText(m_rows.at(row).conversation.id) == m_activeID)
            return int(row);
    }
    return -1;
}

int ConversationSidebarModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ConversationSidebarModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row& row = m_rows.at(index.row());
    const ConversationSummary& conversation = row.conversation;
    switch (role) {
    case IdRole: return uuidText(conversation.id);
    case TitleRole: return conversation.title;
    case IsPinnedRole: return conversation.isPinned;
    case FolderNameRole: return conversation.folderName.value_or(QString());
    case SectionRole: return row.section;
    case IndentLevelRole: return row.indentLevel;
    case IsActiveRole: return !m_activeID.isEmpty() && uuidText(conversation.id) == m_activeID;
    case PrivacyRole: return toString(conversation.privacy);
    // Also true for a fork whose parent is not listed, although its indent is 0.
    case HasParentRole: return conversation.parentID.has_value();
    case PreviewTextRole: return markdownPreviewLine(conversation.previewText);
    case DivergenceCountRole: return row.divergenceCount;
    // Worked out at each read and not stored in the row, so it ages without the row changing;
    // rebuild() announces this role for that reason.
    case TimeTextRole: return timeText(conversation.updatedAt, QDateTime::currentDateTime());
    case TitleHeadRole: return splitTitle(conversation.title).head;
    case TitleStampRole: return splitTitle(conversation.title).stamp;
    case RunGoalRole: return conversation.runGoal;
    }
    return {};
}

// The names QML delegates bind to. A new role needs an entry here and a case in data().
QHash<int, QByteArray> ConversationSidebarModel::roleNames() const
{
    return {
        {IdRole, "conversationID"}, {TitleRole, "title"},         {IsPinnedRole, "isPinned"},
        {FolderNameRole, "folderName"}, {SectionRole, "section"}, {IndentLevelRole, "indentLevel"},
        {IsActiveRole, "isActive"},     {PrivacyRole, "privacy"}, {HasParentRole, "hasParent"},
        {PreviewTextRole, "previewText"}, {DivergenceCountRole, "divergenceCount"}, {TimeTextRole, "timeText"},
        {TitleHeadRole, "titleHead"}, {TitleStampRole, "titleStamp"}, {RunGoalRole, "runGoal"},
    };
}

ConversationSidebarModel::TitleParts ConversationSidebarModel::splitTitle(const QString& title)
{
    static constexpr qsizetype kLongestStamp = 32;
    const QString separator = u" — "_s;
    // The last separator counts: "A — B — 3 May" gives the head "A — B". A title that starts with
    // the separator stays whole, as its head would be empty, and so does "Notes — draft", which
    // has no digit.
    const qsizetype at = title.lastIndexOf(separator);
    if (at > 0) {
        const QString stamp = title.mid(at + separator.size()).trimmed();
        const bool hasFigure = std::any_of(stamp.cbegin(), stamp.cend(), [](QChar c) { return c.isDigit(); });
        if (hasFigure && stamp.size() <= kLongestStamp)
            return {title.left(at), stamp};
    }
    return {title, QString()};
}
