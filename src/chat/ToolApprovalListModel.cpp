/*
 * Keeps the tool calls that wait for a person's decision as rows of a list model and suspends each
 * calling coroutine until its row is closed. requestApproval appends a row and awaits its one-shot
 * answer; a person's answer and a cancelled turn both end in close(), which removes the row and
 * resumes the waiter from the event loop. Which card shows a call is worked out on demand from the
 * viewed conversation and the counts of block cards on screen, so a change to either needs only
 * currentChanged. Standing answers are kept per conversation under a key made from the request and
 * looked up before a row is added.
 */
#include "chat/ToolApprovalListModel.h"

#include "chat/ToolCallCards.h"
#include "core/UuidText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// The match is exact and case-sensitive: "Deny" gives nullopt, which the text overload of answer()
// turns into false, and the card goes on waiting.
std::optional<ToolApprovalDecision> approvalDecisionFromText(const QString& text)
{
    if (text == u"allowOnce"_s)
        return ToolApprovalDecision::allowOnce;
    if (text == u"allowForConversation"_s)
        return ToolApprovalDecision::allowForConversation;
    if (text == u"deny"_s)
        return ToolApprovalDecision::deny;
    return std::nullopt;
}

// Each argument as a name and a value a person reads: texts as they are
// (a command, a path, a script), anything else as compact JSON; with both
// as the card shows them (nothing in them hides) and the value's size.
QVariantList readableArguments(const ToolValueObject& arguments)
{
    QVariantList list;
    // QJsonObject iterates its keys in sorted order, so the card's order is not the call's: path
    // "a.txt", lines [1, 2] and force true are listed as force "true", lines "[1,2]", path
    // "a.txt".
    const QJsonObject json = toolValueObjectToJson(arguments);
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        const QJsonValue value = it.value();
        QString text;
        if (value.isString())
            text = value.toString();
        else if (value.isObject())
            text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        else if (value.isArray())
            text = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        else
            text = value.toVariant().toString();
        const ToolCallCardRules::ShownArgument shown = ToolCallCardRules::shownArgument(text);
        // The name and value entries stay unaltered beside their display forms; a name goes
        // through the same display rule, but its summary is dropped.
        list.append(QVariantMap{{u"name"_s, it.key()},
                                {u"value"_s, text},
                                {u"shownName"_s, ToolCallCardRules::shownArgument(it.key()).text},
                                {u"shown"_s, shown.text},
                                {u"summary"_s, shown.summary}});
    }
    return list;
}

// The standing answer's button and tool tip, naming what it covers: the
// tool, its one recipient, or what the block's call reaches.
QVariantMap standingAnswer(const ToolApprovalRequest& request)
{
    // The subject passes through the display rule of the arguments before it is put into a
    // sentence, so button and tool tip show it as the card would.
    const StandingApprovalScope scope = standingApprovalScope(request);
    const QString subject = ToolCallCardRules::shownArgument(scope.subject).text;
    // A kind without a case of its own ends up at the tool-wide wording below, so a new kind needs
    // its case here or the button would promise more than it names.
    switch (scope.kind) {
    case StandingApprovalScope::Kind::recipient:
        return {{u"label"_s, u"Always allow for this recipient"_s},
                {u"tip"_s, u"Later calls of this tool to "_s + subject
                               + u" in this conversation run without asking; another recipient asks"_s}};
    case StandingApprovalScope::Kind::reach:
        return {{u"label"_s, u"Always allow when it "_s + subject},
                {u"tip"_s, u"In this conversation a later call of this tool that "_s + subject
                               + u" runs without asking; one that reaches anything else asks"_s}};
    case StandingApprovalScope::Kind::tool: break;
    }
    return {{u"label"_s, u"Always allow for this tool"_s},
            {u"tip"_s, u"Later calls of this tool in this conversation run without asking"_s}};
}

} // namespace

// The callback may be empty: requestApproval tests it before calling, and a request that carries
// no conversation id then belongs to none.
ToolApprovalListModel::ToolApprovalListModel(ConversationOfCall conversationOfCall, QObject* parent)
    : QAbstractListModel(parent), m_conversationOfCall(std::move(conversationOfCall))
{
}

// Waiters still pending stay suspended: resuming them now would run a turn
// on into services that are being torn down with this model.
ToolApprovalListModel::~ToolApprovalListModel() = default;

int ToolApprovalListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_pending.size());
}

QVariant ToolApprovalListModel::data(const QModelIndex& index, int role) const
{
    // Guards the subscript below, which does no bounds check of its own in a release build.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Pending& pending = m_pending[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case LabelRole: return pending.request.label;
    case IdRole: return uuidText(pending.id);
    case ToolNameRole: return pending.request.call.name;
    case ReasonRole: return pending.request.reason;
    // Every level but restricted reads as "confirm".
    case LevelRole: return pending.request.level == PermissionLevel::restricted ? u"restricted"_s : u"confirm"_s;
    case ArgumentsRole:
        return QString::fromUtf8(
            QJsonDocument(toolValueObjectToJson(pending.request.call.arguments)).toJson(QJsonDocument::Compact));
    case ReadableArgumentsRole: return readableArguments(pending.request.call.arguments);
    case BlockCallIDRole: return pending.request.block.callID;
    case BlockMessageIDRole:
        return pending.request.block.messageID.isNull() ? QString() : uuidText(pending.request.block.messageID);
    case ConversationRole: return pending.conversation ? uuidText(*pending.conversation) : QString();
    case StandingAnswerRole: return standingAnswer(pending.request);
    default: return {};
    }
}

// Built from roleNames() and data(), so a role added to both also reaches current() and
// requestsOfBlock(). DisplayRole has no name there and is left out.
QVariantMap ToolApprovalListModel::rowMap(int row) const
{
    const QModelIndex at = index(row);
    QVariantMap card;
    const QHash<int, QByteArray> names = roleNames();
    for (auto it = names.constBegin(); it != names.constEnd(); ++it)
        card.insert(QString::fromLatin1(it.value()), data(at, it.key()));
    return card;
}

// A call of no conversation shows whichever one is viewed. While none is viewed, a call that has
// one stays hidden, as a set optional never equals an empty one.
bool ToolApprovalListModel::showsOnScreen(const Pending& pending) const
{
    return !pending.conversation || pending.conversation == m_viewedConversation;
}

bool ToolApprovalListModel::showsOnChatCard(const Pending& pending) const
{
    if (!showsOnScreen(pending))
        return false;
    return pending.request.block.isEmpty()
        || !m_blockCards.contains(BlockKey{pending.conversation.value_or(QUuid()), pending.request.block});
}

QVariantMap ToolApprovalListModel::current() const
{
    // Rows are only ever appended at the end, so row order is order of arrival and the first match
    // is the oldest.
    for (int row = 0; row < int(m_pending.size()); ++row) {
        if (showsOnChatCard(m_pending[row]))
            return rowMap(row);
    }
    return {};
}

int ToolApprovalListModel::currentCount() const
{
    return int(std::ranges::count_if(m_pending, [this](const Pending& pending) { return showsOnChatCard(pending); }));
}

// Uses the wider test than current(): with an older call on a block's card and a newer one on the
// chat's, this names the older and current() the newer.
QString ToolApprovalListModel::frontRequestID() const
{
    const auto front = std::ranges::find_if(m_pending, [this](const Pending& pending) { return showsOnScreen(pending); });
    return front == m_pending.end() ? QString() : uuidText(front->id);
}

// Calls of the conversation left behind are hidden, not answered: their rows stay, their turns go
// on waiting, and they show again on return.
void ToolApprovalListModel::setViewedConversation(std::optional<QUuid> conversationID)
{
    if (m_viewedConversation == conversationID)
        return;
    m_viewedConversation = conversationID;
    emit currentChanged();
}

QVariantList ToolApprovalListModel::requestsOfBlock(const QString& conversationID, const QString& messageID,
                                                   const QString& blockCallID) const
{
    QVariantList requests;
    // Kept as an optional because it is compared with the row's own: an id that does not parse
    // matches just the calls of no conversation.
    const std::optional<QUuid> conversation = parseUuid(conversationID);
    const CodeActBlockID block{parseUuid(messageID).value_or(QUuid()), blockCallID};
    if (block.isEmpty())
        return requests;
    for (int row = 0; row < int(m_pending.size()); ++row) {
        const Pending& pending = m_pending[row];
        if (pending.request.block == block && pending.conversation == conversation)
            requests.append(rowMap(row));
    }
    return requests;
}

void ToolApprovalListModel::showBlockCard(const QString& conversationID, const QString& messageID,
                                          const QString& blockCallID)
{
    if (blockCallID.isEmpty())
        return;
    const CodeActBlockID block{parseUuid(messageID).value_or(QUuid()), blockCallID};
    // Cards are counted, as one block may have several on screen. The subscript starts a new entry
    // at 0, so two cards give 1 (signal) and 2 (silent), and the chat's card takes the calls back
    // only when both have gone.
    if (++m_blockCards[BlockKey{parseUuid(conversationID).value_or(QUuid()), block}] == 1)
        emit currentChanged();
}

void ToolApprovalListModel::hideBlockCard(const QString& conversationID, const QString& messageID,
                                          const QString& blockCallID)
{
    const CodeActBlockID block{parseUuid(messageID).value_or(QUuid()), blockCallID};
    const auto card = m_blockCards.find(BlockKey{parseUuid(conversationID).value_or(QUuid()), block});
    // Hiding a card that was never counted does nothing, so a count cannot fall below zero.
    if (card == m_blockCards.end())
        return;
    if (--*card == 0) {
        // The entry must go at zero: showsOnChatCard asks whether the key is there, not what it
        // counts, and a zero left behind would keep the block's calls off the chat's card.
        m_blockCards.erase(card);
        emit currentChanged();
    }
}

QHash<int, QByteArray> ToolApprovalListModel::roleNames() const
{
    return {{IdRole, "requestID"}, {ToolNameRole, "toolName"}, {LabelRole, "label"},
            {ReasonRole, "reason"},  {LevelRole, "level"},       {ArgumentsRole, "arguments"},
            {ReadableArgumentsRole, "readableArguments"}, {BlockCallIDRole, "blockCallID"}, {BlockMessageIDRole, "blockMessageID"},
            {ConversationRole, "conversationID"}, {StandingAnswerRole, "standingAnswer"}};
}

// Both parameters are taken by value, so the coroutine's frame owns them while it is suspended. It
// ends with a decision, or with an exception when the turn was cancelled.
QCoro::Task<ToolApprovalDecision> ToolApprovalListModel::requestApproval(ToolApprovalRequest request,
                                                                          CancelToken cancel)
{
    cancel.throwIfCancelled();
    // The request's own conversation wins; the callback is asked only when that id is null.
    const std::optional<QUuid> conversation = !request.conversationID.isNull() ? std::optional(request.conversationID)
                                              : m_conversationOfCall           ? m_conversationOfCall()
                                                                               : std::nullopt;
    // Made before the request is moved into its row, as the key is needed again after the wait;
    // the level is copied below for the same reason.
    const QString approvalKey = standingApprovalKey(request);
    if (conversation && m_allowedTools.value(*conversation).contains(approvalKey))
        co_return ToolApprovalDecision::allowForConversation;

    const PermissionLevel level = request.level;
    Pending pending{QUuid::createUuid(), std::move(request), conversation, std::make_shared<Answer>()};
    const QUuid id = pending.id;
    // The frame's own share keeps the continuation alive after close() has taken the row out.
    const std::shared_ptr<Answer> answer = pending.answer;
    const int row = int(m_pending.size());
    beginInsertRows({}, row, row);
    m_pending.append(std::move(pending));
    endInsertRows();
    emit countChanged();
    emit currentChanged();

    QPointer<ToolApprovalListModel> self(this);
    // Registered once the row is in place, so that a cancel finds it by id. The token may outlive
    // the model, hence the guarded pointer.
    const CancelToken::Registration withdrawOnCancel = cancel.onCancel([self, id] {
        if (self)
            self->close(id, std::nullopt);
    });
    const std::optional<ToolApprovalDecision> decision = co_await answer->answer();
    // No decision means withdrawn, which must not pass for a denial.
    if (!decision)
        throw OperationCancelledError();
    // A restricted tool is asked about at every call: its approval is never
    // remembered (the card offers no standing answer for it either).
    if (*decision == ToolApprovalDecision::allowForConversation && level == PermissionLevel::restricted)
        co_return ToolApprovalDecision::allowOnce;
    // Cards already waiting under the same key are not answered by this: the lookup above runs
    // only as a call comes in.
    if (*decision == ToolApprovalDecision::allowForConversation && self && conversation)
        m_allowedTools[*conversation].insert(approvalKey);
    co_return *decision;
}

bool ToolApprovalListModel::answer(const QUuid& requestID, ToolApprovalDecision decision)
{
    for (const Pending& pending : std::as_const(m_pending)) {
        if (pending.id == requestID) {
            // Removes an element from the list being walked, so the loop must be left right after
            // it. A second answer to the same card finds no row and gives false.
            close(requestID, decision);
            return true;
        }
    }
    return false;
}

bool ToolApprovalListModel::answer(const QString& requestID, const QString& decision)
{
    const std::optional<QUuid> id = parseUuid(requestID);
    const std::optional<ToolApprovalDecision> parsed = approvalDecisionFromText(decision);
    return id && parsed && answer(*id, *parsed);
}

// Cards still waiting stay; allowing one of them for the conversation afterwards starts a new set.
void ToolApprovalListModel::forgetConversation(const QUuid& conversationID)
{
    m_allowedTools.remove(conversationID);
}

void ToolApprovalListModel::close(const QUuid& requestID, std::optional<ToolApprovalDecision> decision)
{
    for (int row = 0; row < int(m_pending.size()); ++row) {
        if (m_pending[row].id != requestID)
            continue;
        // Copied out because the row goes before its waiter resumes, which also lets the first
        // decision stand: a cancel that arrives before the timer fires finds no row. The timer is
        // bound to this model, so if the model goes first the waiter stays suspended.
        const std::shared_ptr<Answer> answer = m_pending[row].answer;
        beginRemoveRows({}, row, row);
        m_pending.removeAt(row);
        endRemoveRows();
        emit countChanged();
        emit currentChanged();
        // The waiting turn goes on at once when resumed: not from inside
        // this call, which may come from a view or from a stop.
        QTimer::singleShot(0, this, [answer, decision] { answer->resume(decision); });
        return;
    }
}
