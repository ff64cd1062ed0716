/*
 * Serves conversations, messages and search hits to the chat views, each model answering data()
 * from its own m_rows. A setter passes the new list to syncRows, which edits m_rows and emits the
 * row signals as it goes, so views may call data() while a setter is still running. The message
 * model also keeps two things derived from its rows: a block model per reply, made on demand in
 * data(), and the ids of calls that succeeded. setMessages refreshes both once the rows are in
 * step.
 */
#include "chat/ChatListModels.h"

#include "agent/VerifyCompletionTool.h"
#include "chat/MarkdownBlockModel.h"
#include "chat/ToolCallCards.h"
#include "core/UuidText.h"

#include <QJsonDocument>
#include <QSet>
#include <QVariantMap>

namespace {

// An absent text becomes an invalid QVariant, which QML reads as undefined, so a view can tell it
// from a text that is present but empty.
QVariant optionalTextValue(const std::optional<QString>& text)
{
    return text ? QVariant(*text) : QVariant();
}

QVariant optionalUuidValue(const std::optional<QUuid>& id)
{
    return id ? QVariant(uuidText(*id)) : QVariant();
}

} // namespace

// MARK: Conversations

int ConversationListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent would be one of its rows, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const
{
    // Rejects an invalid index, one of another model, one with a parent or one past the end, so
    // the lookup in m_rows below stays in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ConversationSummary& conversation = m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole: return conversation.title;
    case IdRole: return uuidText(conversation.id);
    case IsPinnedRole: return conversation.isPinned;
    case FolderNameRole: return optionalTextValue(conversation.folderName);
    case UpdatedAtRole: return conversation.updatedAt;
    case CreatedAtRole: return conversation.createdAt;
    case PreviewRole: return conversation.previewText;
    case PrivacyRole: return toString(conversation.privacy);
    case ParentIDRole: return optionalUuidValue(conversation.parentID);
    case SourcePlatformRole: return optionalTextValue(conversation.sourcePlatform);
    default: return {};
    }
}

QHash<int, QByteArray> ConversationListModel::roleNames() const
{
    // These names are what QML delegates bind to, so a renamed entry must be renamed there too.
    // The map replaces Qt's default names, so Qt::DisplayRole can be asked for from C++ but has no
    // name in QML.
    return {
        {IdRole, "conversationID"},   {TitleRole, "title"},         {IsPinnedRole, "isPinned"},
        {FolderNameRole, "folderName"}, {UpdatedAtRole, "updatedAt"}, {CreatedAtRole, "createdAt"},
        {PreviewRole, "preview"},     {PrivacyRole, "privacy"},     {ParentIDRole, "parentID"},
        {SourcePlatformRole, "sourcePlatform"},
    };
}

void ConversationListModel::setConversations(const QList<ConversationSummary>& conversations)
{
    // No role chooser is given, so a summary that differs in one field refreshes every role of its
    // row.
    syncRows(m_rows, conversations, [](const ConversationSummary& c) { return c.id; });
}

// MARK: Messages

int MessageListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const AssistantMessage& message = m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case TextRole: return message.text;
    case PlainTextRole: return message.role == MessageRole::assistant ? QString() : message.text;
    case HasTextRole: return !message.text.isEmpty();
    case MarkdownRole: {
        // A typed null pointer reaches QML as null; an invalid QVariant would be undefined.
        if (message.role != MessageRole::assistant)
            return QVariant::fromValue<MarkdownBlockModel*>(nullptr);
        // A reference to the slot in the hash: operator[] adds a null entry for a new id and the
        // assignment below fills it, so later requests for the same message get the same model.
        // m_markdown is mutable because data() is const.
        MarkdownBlockModel*& blocks = m_markdown[message.id];
        if (!blocks) {
            // Parented here: the views never take it over.
            blocks = new MarkdownBlockModel(const_cast<MessageListModel*>(this));
            blocks->setText(message.text);
        }
        return QVariant::fromValue(blocks);
    }
    case IdRole: return uuidText(message.id);
    case RoleRole: return toString(message.role);
    case ToolCallsRole: {
        QVariantList calls;
        // A message without a call list is treated as one with an empty list, so the role yields
        // an empty list, not an undefined value.
        for (const ToolCall& call : message.toolCalls.value_or(QList<ToolCall>())) {
            calls.append(QVariantMap{
                {QStringLiteral("id"), call.id},
                {QStringLiteral("name"), call.name},
                {QStringLiteral("arguments"),
                 QString::fromUtf8(QJsonDocument(toolValueObjectToJson(call.arguments)).toJson(QJsonDocument::Compact))},
            });
        }
        return calls;
    }
    case DeliverablesRole: {
        QVariantList calls;
        for (const ToolCall& call : message.toolCalls.value_or(QList<ToolCall>())) {
            // Whether a call succeeded is known from another row, the one holding its result. This
            // role can therefore change while its own message does not, which is why setMessages
            // announces it separately.
            if (!m_succeededCalls.contains(call.id))
                continue;
            calls.append(QVariantMap{
                {QStringLiteral("name"), call.name},
                {QStringLiteral("arguments"),
                 QString::fromUtf8(QJsonDocument(toolValueObjectToJson(call.arguments)).toJson(QJsonDocument::Compact))},
            });
        }
        return ToolCallCards::fileDeliverables(calls);
    }
    case HasToolResultRole: return message.toolResult.has_value();
    case ToolResultContentRole: return message.toolResult ? QVariant(message.toolResult->content) : QVariant();
    case ToolResultIsErrorRole:
        // A verification whose claims failed is a failure to the person too.
        return message.toolResult
            && (message.toolResult->isError || VerifyCompletionTool::reportsFailure(message.toolResult->content));
    case TimestampRole: return message.timestamp;
    case ModelUsedRole: return message.metadata ? optionalTextValue(message.metadata->modelUsed) : QVariant();
    case StopReasonRole: return message.metadata ? optionalTextValue(message.metadata->stopReason) : QVariant();
    case MetadataRole: {
        QVariantMap facts;
        if (!message.metadata)
            return facts;
        const MessageMetadata& metadata = *message.metadata;
        // Tests whether the field is present, not what it holds: a token count of 0 or a wasShadow
        // of false still goes into the map, and only an absent field is left out.
        auto put = [&facts](const char* key, const auto& value) {
            if (value)
                facts.insert(QString::fromLatin1(key), QVariant::fromValue(*value));
        };
        put("modelUsed", metadata.modelUsed);
        put("tokensUsed", metadata.tokensUsed);
        put("costUSD", metadata.costUSD);
        put("groundingStatus", metadata.groundingStatus);
        put("groundingNote", metadata.groundingNote);
        put("wasShadow", metadata.wasShadow);
        put("appUsed", metadata.appUsed);
        put("author", metadata.author);
        put("healingNote", metadata.healingNote);
        return facts;
    }
    default: return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    return {
        {IdRole, "messageID"},
        {RoleRole, "role"},
        {TextRole, "text"},
        {ToolCallsRole, "toolCalls"},
        {HasToolResultRole, "hasToolResult"},
        {ToolResultContentRole, "toolResultContent"},
        {ToolResultIsErrorRole, "toolResultIsError"},
        {TimestampRole, "timestamp"},
        {ModelUsedRole, "modelUsed"},
        {StopReasonRole, "stopReason"},
        {MetadataRole, "metadata"},
        {DeliverablesRole, "deliverables"},
        {PlainTextRole, "plainText"},
        {HasTextRole, "hasText"},
        {MarkdownRole, "markdown"},
    };
}

// The rows are synced first because the later steps read m_rows. A view that asks for deliverables
// during the sync still gets an answer from the previous m_succeededCalls; the dataChanged at the
// end makes it ask again.
void MessageListModel::setMessages(const QList<AssistantMessage>& messages)
{
    // A reply that only grew changes its text roles alone: its tool calls,
    // facts and cards are not handed to the views again.
    const auto changedRoles = [](const AssistantMessage& before, const AssistantMessage& after) {
        // Copies the old message with the new text put in: if that equals the new message, nothing
        // but the text changed. For "Hel" growing to "Hello" the text roles are named; if a tool
        // call came with it, the comparison fails and the empty list refreshes every role.
        // MarkdownRole is not named because its pointer stays the same and the block model is
        // updated below.
        AssistantMessage rest = before;
        rest.text = after.text;
        return rest == after ? QList<int>{TextRole, Qt::DisplayRole, PlainTextRole, HasTextRole} : QList<int>();
    };
    syncRows(m_rows, messages, [](const AssistantMessage& m) { return m.id; }, changedRoles);
    if (!m_markdown.isEmpty()) {
        // take() moves each model that still has a row out of m_markdown, so what remains there
        // afterwards belongs to removed messages. Replies no view has asked about have no entry
        // and get no model here.
        QHash<QUuid, MarkdownBlockModel*> kept;
        for (const AssistantMessage& message : std::as_const(m_rows)) {
            if (MarkdownBlockModel* blocks = m_markdown.take(message.id)) {
                blocks->setText(message.text);
                kept.insert(message.id, blocks);
            }
        }
        // A view may still hold a removed row's model until it lets go of the row.
        for (MarkdownBlockModel* gone : std::as_const(m_markdown))
            gone->deleteLater();
        m_markdown = std::move(kept);
    }
    // A result arrives in a later message: the calling row changes with it.
    QSet<QString> succeeded;
    // Collected afresh from all rows, so an id drops out again when the message with its result is
    // removed.
    for (const AssistantMessage& message : std::as_const(m_rows)) {
        if (message.toolResult && !message.toolResult->isError)
            succeeded.insert(message.toolResult->toolCallID);
    }
    // Streamed text leaves the set equal, so the usual update ends here without touching the
    // cards.
    if (succeeded == m_succeededCalls)
        return;
    // Stored before the signals below, since views call data() in answer to them and must find the
    // new set. Rows without calls have no deliverables and are skipped.
    m_succeededCalls = std::move(succeeded);
    for (qsizetype row = 0; row < m_rows.size(); ++row) {
        if (m_rows.at(row).toolCalls && !m_rows.at(row).toolCalls->isEmpty())
            emit dataChanged(index(int(row)), index(int(row)), {DeliverablesRole});
    }
}

// MARK: Search results

int SearchResultListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant SearchResultListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const SearchHit& hit = m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case SnippetRole: return hit.snippet;
    case ConversationIDRole: return uuidText(hit.conversationID);
    case ConversationTitleRole: return hit.conversationTitle;
    case MessageIDRole: return uuidText(hit.messageID);
    case RoleRole: return toString(hit.role);
    case TimestampRole: return hit.timestamp;
    default: return {};
    }
}

QHash<int, QByteArray> SearchResultListModel::roleNames() const
{
    return {{ConversationIDRole, "conversationID"}, {ConversationTitleRole, "conversationTitle"},
            {MessageIDRole, "messageID"},           {RoleRole, "role"},
            {SnippetRole, "snippet"},               {TimestampRole, "timestamp"}};
}

void SearchResultListModel::setHits(const QList<SearchHit>& hits)
{
    // Rows are matched by hit id, so a hit found again by the next search keeps its row and is
    // moved if its place changed. hitsChanged follows even when no row differed.
    syncRows(m_rows, hits, [](const SearchHit& hit) { return hit.id(); });
    emit hitsChanged();
}

int MessageListModel::rowOf(const QString& messageID) const
{
    // Compares text, so the id must be written exactly as uuidText writes it; any other spelling
    // of the same UUID gives -1.
    for (qsizetype row = 0; row < m_rows.size(); ++row) {
        if (uuidText(m_rows.at(row).id) == messageID)
            return int(row);
    }
    return -1;
}
