/*
 * Turns the tool calls of an event store into rows for a view, joining one history read with a
 * live feed. Changing the store or switching the model on leads to a restart, which hands the
 * follower three steps: a read, a landing that replaces the rows, and a handler that puts each new
 * call in front. Row changes are bracketed by the model's begin and end calls, so attached views
 * stay in step. Selecting a row can also ask the chat to open the conversation behind it.
 */
#include "chat/AgentActivityModel.h"

#include "chat/ChatViewModel.h"
#include "chat/ToolCallCards.h"
#include "core/Logging.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/SqliteDatabase.h"

#include <QSet>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>

using namespace Qt::StringLiterals;

AgentActivityModel::AgentActivityModel(QObject* parent) : QAbstractListModel(parent) {}

int AgentActivityModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_events.size());
}

QVariant AgentActivityModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const AgentEvent& event = m_events.at(index.row());
    switch (role) {
    case EventIDRole: return event.id;
    case ToolNameRole: return event.toolName.value_or(u"(unknown)"_s);
    case StatusRole: return ToolCallCardRules::eventStatusText(event);
    case DurationTextRole:
        // A call without a recorded duration gives an empty text, not a zero.
        return event.durationMs ? ToolCallCardRules::formatEventDuration(*event.durationMs) : QString();
    case ErrorCodeRole: return event.errorCode.value_or(QString());
    case TimestampRole: return event.timestamp;
    // Kind and icon are looked up with an empty name when the event has none, not with the
    // "(unknown)" shown in its place.
    case KindRole: return ToolCallCards::toolKind(event.toolName.value_or(QString()));
    case IconSymbolRole: return ToolCallCards::toolIcon(event.toolName.value_or(QString())).value(u"symbol"_s);
    case IconColorRole: return ToolCallCards::toolIcon(event.toolName.value_or(QString())).value(u"color"_s);
    default: return {};
    }
}

QHash<int, QByteArray> AgentActivityModel::roleNames() const
{
    return {{EventIDRole, "eventID"},       {ToolNameRole, "toolName"},         {StatusRole, "status"},
            {DurationTextRole, "durationText"}, {ErrorCodeRole, "errorCode"},   {TimestampRole, "timestamp"},
            {KindRole, "kind"},             {IconSymbolRole, "iconSymbol"},     {IconColorRole, "iconColor"}};
}

QString AgentActivityModel::countText() const
{
    return QString::number(count()) + (count() == 1 ? u" call"_s : u" calls"_s);
}

void AgentActivityModel::setEventStore(AgentEventStore* store)
{
    if (m_store == store)
        return;
    m_store = store;
    emit eventStoreChanged();
    // Also runs while the model is off, where it only stops the follower.
    restart();
}

void AgentActivityModel::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit activeChanged();
    // Switching off keeps the rows already listed; switching on reads afresh and replaces them.
    if (active)
        restart();
    else
        m_follower.stop();
}

void AgentActivityModel::restart()
{
    m_follower.stop();
    if (!m_active || !m_store)
        return;
    // Taken before the read starts, so the worker holds its own share of the database and never
    // goes through m_store, which turns null if the store is destroyed.
    const std::shared_ptr<AgentDatabase> db = m_store->db();
    auto read = [db] {
        if (!db)
            return QList<AgentEvent>();
        try {
            return db->dbPool().read([](SqliteDatabase& connection) {
                return AgentEventStore::selectEvents(connection, AgentEventType::toolCall, std::nullopt, std::nullopt,
                                                     maxEvents);
            });
        } catch (const std::exception& error) {
            // A failed query lands as an empty list, just as a missing database does, so the panel
            // shows no history rather than an error.
            qCWarning(lcStorage, "Failed to query events: %s", error.what());
            return QList<AgentEvent>();
        }
    };
    m_clearedDuringRead = false;
    auto land = [this](QList<AgentEvent> loaded) {
        // The exchange resets the flag as it reads it, so one clear() drops the result of one
        // read.
        if (std::exchange(m_clearedDuringRead, false))
            loaded.clear();
        // Calls with equal timestamps keep the order the query gave them.
        std::stable_sort(loaded.begin(), loaded.end(),
                         [](const AgentEvent& a, const AgentEvent& b) { return a.timestamp > b.timestamp; });
        beginResetModel();
        m_events = std::move(loaded);
        endResetModel();
        emit countChanged();
    };
    // Calls published during the read come after it, in front of the list;
    // one the read already had is not listed twice.
    auto follow = [this](const AgentEvent& event) {
        const bool known = std::any_of(m_events.cbegin(), m_events.cend(),
                                       [&](const AgentEvent& listed) { return listed.id == event.id; });
        if (!known)
            receiveLiveEvent(event);
    };
    m_follower.start<QList<AgentEvent>>(this, m_store, follow, read, land);
}

void AgentActivityModel::receiveLiveEvent(const AgentEvent& event)
{
    // Matches the type filter of the first read, so both sources list the same kind of event.
    if (event.type != AgentEventType::toolCall)
        return;
    beginInsertRows({}, 0, 0);
    m_events.prepend(event);
    endInsertRows();
    // The insert and the removal are announced separately. With 200 rows listed, the new call
    // makes 201 and the last one, row 200, is removed.
    if (m_events.size() > maxEvents) {
        beginRemoveRows({}, maxEvents, int(m_events.size()) - 1);
        m_events.resize(maxEvents);
        endRemoveRows();
    }
    // Needed even when the count is back at 200, because firstEventID notifies through the same
    // signal and has changed.
    emit countChanged();
}

void AgentActivityModel::selectEvent(int row)
{
    if (row < 0 || row >= m_events.size())
        return;
    const AgentEvent& event = m_events[row];
    // The selection is set before the checks below, so a call without a conversation can still be
    // selected. Choosing the selected row again emits nothing here but still opens its
    // conversation.
    if (m_selectedEventID != event.id) {
        m_selectedEventID = event.id;
        emit selectedEventIDChanged();
    }
    if (!event.conversationID || !event.messageID || !m_chat)
        return;
    const QUuid conversationID = QUuid::fromString(*event.conversationID);
    const QUuid messageID = QUuid::fromString(*event.messageID);
    // QUuid::fromString gives a null UUID for malformed text, so such an event opens nothing.
    if (conversationID.isNull() || messageID.isNull())
        return;
    m_chat->selectConversation(conversationID, messageID);
}

void AgentActivityModel::clear()
{
    if (!m_events.isEmpty()) {
        beginResetModel();
        m_events.clear();
        endResetModel();
        emit countChanged();
    }
    // A read still under way must not bring back what was cleared.
    m_clearedDuringRead = m_follower.isLoading();
    if (!m_selectedEventID.isEmpty()) {
        m_selectedEventID.clear();
        emit selectedEventIDChanged();
    }
}
