/*
 * Reads recent tool and model calls from the agent database on a worker thread, then serves the
 * tool calls as a filterable list and sums the model calls into a cache hit rate. Setting a store
 * starts a load; when its result is back, loadAsync sorts it into m_events, and refilter() copies
 * the matching events to m_filtered, which the rows come from. Selection, details and copying look
 * in m_events by id, so they still work for a call the filter hides. A generation count lets only
 * the load started last deliver its result.
 */
#include "chat/ToolAuditModel.h"

#include "chat/ToolCallCards.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/Saturating.h"
#include "storage/AgentDatabase.h"
#include "storage/SqliteDatabase.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Carries both lists from the worker thread back to the model in one value.
struct AuditRead {
    QList<AgentEvent> toolCalls;
    QList<AgentEvent> modelCalls;
};

// Runs on a worker thread, so it takes the database alone and touches no state of a model. Without
// a database both lists are empty; if the second query throws, the tool calls already read are
// still returned.
AuditRead readAudit(const std::shared_ptr<AgentDatabase>& db)
{
    AuditRead read;
    if (!db)
        return read;
    try {
        db->dbPool().read([&](SqliteDatabase& connection) {
            read.toolCalls = AgentEventStore::selectEvents(connection, AgentEventType::toolCall, std::nullopt,
                                                           std::nullopt, ToolAuditModel::toolCallLimit);
            read.modelCalls = AgentEventStore::selectEvents(connection, AgentEventType::apiCall, std::nullopt,
                                                            std::nullopt, ToolAuditModel::modelCallLimit);
        });
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to query events: %s", error.what());
    }
    return read;
}

// A signed decimal integer ("+12", "-3"); anything else, or a number
// outside 64 bits, is 0.
qint64 countOf(const QString& text)
{
    // Compiled once and shared by later calls. The pattern is stricter than toLongLong, which
    // would also take " 12" with its leading space.
    static const QRegularExpression integer(u"^[+-]?[0-9]+$"_s);
    if (!integer.match(text).hasMatch())
        return 0;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // Digits alone do not make the number fit: 9223372036854775808, one past the largest qint64,
    // passes the pattern but fails here and counts as 0.
    return ok ? value : 0;
}

QString wholeMilliseconds(double ms)
{
    return QString::number(saturatingInt64(ms)) + u"ms"_s;
}

// A call without a name is classed under "unknown", the name its row shows. EXEC is the one kind
// worded differently here than toolKind gives it.
QString auditKind(const std::optional<QString>& toolName)
{
    const QString kind = ToolCallCards::toolKind(toolName.value_or(u"unknown"_s));
    return kind == u"EXEC" ? u"EXECUTE"_s : kind;
}

} // namespace

ToolAuditModel::ToolAuditModel(QObject* parent) : QAbstractListModel(parent) {}

int ToolAuditModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant ToolAuditModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // Rows index the filtered list, so a row number says nothing about the place in m_events.
    const AgentEvent& event = m_filtered.at(index.row());
    switch (role) {
    case EventIDRole: return event.id;
    case ToolNameRole: return event.toolName.value_or(u"unknown"_s);
    // A call with no recorded status counts as failed, as it does in matches() and in the details.
    case SucceededRole: return event.outputStatus.value_or(false);
    case KindRole: return auditKind(event.toolName);
    case DurationTextRole: return event.durationMs ? wholeMilliseconds(*event.durationMs) : QString();
    // Worked out at the moment of reading; no signal follows the clock, so an age on screen stays
    // until the view reads it again.
    case AgeTextRole: return relativeTime(event.timestamp, QDateTime::currentDateTimeUtc());
    default: return {};
    }
}

QHash<int, QByteArray> ToolAuditModel::roleNames() const
{
    return {{EventIDRole, "eventID"}, {ToolNameRole, "toolName"},         {SucceededRole, "succeeded"},
            {KindRole, "kind"},       {DurationTextRole, "durationText"}, {AgeTextRole, "ageText"}};
}

// Setting the same store again returns early and reads nothing; load() is the way to refresh.
void ToolAuditModel::setEventStore(AgentEventStore* store)
{
    if (m_store == store)
        return;
    m_store = store;
    emit eventStoreChanged();
    load();
}

void ToolAuditModel::setFilterText(const QString& text)
{
    if (m_filterText == text)
        return;
    m_filterText = text;
    emit filterChanged();
    refilter();
}

void ToolAuditModel::setFilterStatus(const QString& status)
{
    // An unknown status is ignored and the filter in force stays, without a signal.
    if (m_filterStatus == status || (status != u"all" && status != u"success" && status != u"failed"))
        return;
    m_filterStatus = status;
    emit filterChanged();
    refilter();
}

bool ToolAuditModel::matches(const AgentEvent& event) const
{
    // A call without a name fails every non-empty text, even "unknown", though its row shows that
    // word.
    if (!m_filterText.isEmpty()
        && (!event.toolName || !event.toolName->contains(m_filterText, Qt::CaseInsensitive)))
        return false;
    const bool succeeded = event.outputStatus.value_or(false);
    if (m_filterStatus == u"success")
        return succeeded;
    if (m_filterStatus == u"failed")
        return !succeeded;
    return true;
}

void ToolAuditModel::refilter()
{
    // The new list is complete before the reset begins, so views see either the old rows or the
    // new ones. Copying in order keeps the newest first, and listChanged comes last so that its
    // handlers read the new rows.
    QList<AgentEvent> filtered;
    for (const AgentEvent& event : std::as_const(m_events)) {
        if (matches(event))
            filtered.append(event);
    }
    beginResetModel();
    m_filtered = std::move(filtered);
    endResetModel();
    emit listChanged();
}

// Tells an empty log from a filter that lets nothing through; it has a meaning only while there
// are no rows.
QString ToolAuditModel::emptyText() const
{
    return m_events.isEmpty() ? u"No tool calls recorded yet"_s : u"No matching calls"_s;
}

// The pointer goes into m_events and is good only until a load replaces that list, so callers use
// it at once and do not keep it.
const AgentEvent* ToolAuditModel::loadedEvent(const QString& eventID) const
{
    const auto found = std::find_if(m_events.cbegin(), m_events.cend(),
                                    [&](const AgentEvent& event) { return event.id == eventID; });
    return found == m_events.cend() ? nullptr : &*found;
}

// The id is not checked: one that is not loaded is kept, and selectedDetails() is then empty.
void ToolAuditModel::select(const QString& eventID)
{
    if (m_selectedEventID == eventID)
        return;
    m_selectedEventID = eventID;
    emit selectionChanged();
}

QVariantMap ToolAuditModel::selectedDetails() const
{
    const AgentEvent* event = loadedEvent(m_selectedEventID);
    if (!event)
        return {};
    QVariantMap details{
        {u"eventID"_s, event->id},
        {u"toolName"_s, event->toolName.value_or(u"unknown"_s)},
        {u"kind"_s, auditKind(event->toolName)},
        {u"succeeded"_s, event->outputStatus.value_or(false)},
        {u"timeText"_s, QLocale().toString(event->timestamp.toLocalTime().date(), QLocale::ShortFormat) + u' '
                            + QLocale().toString(event->timestamp.toLocalTime().time(), u"h:mm:ss AP"_s)},
    };
    // Duration, error and metadata get a key only when there is something to show, so a view must
    // expect them to be absent. Empty metadata counts as none.
    if (event->durationMs)
        details[u"durationText"_s] = wholeMilliseconds(*event->durationMs);
    if (event->errorCode)
        details[u"errorCode"_s] = *event->errorCode;
    if (event->metadata && !event->metadata->isEmpty())
        details[u"metadata"_s] = *event->metadata;
    return details;
}

void ToolAuditModel::load()
{
    runDetached(loadAsync(), lcStorage, u"ToolAuditModel: loading the audit log"_s);
}

QCoro::Task<> ToolAuditModel::loadAsync()
{
    if (!m_store)
        co_return;
    // Loads may overlap: if load 1 comes back after load 2 has started, its 1 no longer equals
    // m_generation and its result is dropped. The read itself is not stopped.
    const quint64 generation = ++m_generation;
    QPointer<ToolAuditModel> self(this);
    // The worker holds its own share of the database, which keeps it alive should the store or
    // this model go during the read.
    const std::shared_ptr<AgentDatabase> db = m_store->db();
    QFuture<AuditRead> reading = QtConcurrent::run([db] { return readAudit(db); });
    AuditRead read = co_await reading;
    // The pointer must be tested first, as m_generation is a member of the model that may be gone.
    if (!self || generation != m_generation)
        co_return;
    // Newest first; calls with equal times keep the order they were read in.
    std::stable_sort(read.toolCalls.begin(), read.toolCalls.end(),
                     [](const AgentEvent& a, const AgentEvent& b) { return a.timestamp > b.timestamp; });
    m_events = std::move(read.toolCalls);
    refilter();
    emit selectionChanged();  // the selected call may have gone
    // Taken from all the model calls read, so neither filter changes the rate.
    m_cacheStats = cacheStatsOf(read.modelCalls);
    emit cacheStatsChanged();
}

ToolAuditModel::CacheHitStats ToolAuditModel::cacheStatsOf(const QList<AgentEvent>& modelCalls)
{
    CacheHitStats stats;
    for (const AgentEvent& event : modelCalls) {
        if (!event.metadata)
            continue;
        // Only objects of text values count; decodeEventMetadata gives an
        // empty map for anything else, so an empty object is told apart.
        const AgentEventMetadata metadata = decodeEventMetadata(event.metadata);
        if (metadata.isEmpty() && event.metadata->trimmed() != u"{}")
            continue;
        // Counted even when the token fields are missing: "{}" adds a sample of zeros, while "[]"
        // was passed over above.
        ++stats.sampleCount;
        // A missing or malformed count adds 0, and a sum past the 64-bit limit stays at the limit,
        // where plain signed addition would be undefined.
        stats.totalInputTokens = saturatingSum(stats.totalInputTokens, countOf(metadata.value(u"inputTokens"_s, u"0"_s)));
        stats.totalCacheCreationTokens =
            saturatingSum(stats.totalCacheCreationTokens, countOf(metadata.value(u"cacheCreationTokens"_s, u"0"_s)));
        stats.totalCacheReadTokens =
            saturatingSum(stats.totalCacheReadTokens, countOf(metadata.value(u"cacheReadTokens"_s, u"0"_s)));
    }
    return stats;
}

QString ToolAuditModel::hitRateText() const
{
    if (m_cacheStats.sampleCount <= 0)
        return u"—"_s;
    // Added as doubles, as three sums near the 64-bit limit would overflow a qint64.
    const double total = double(m_cacheStats.totalInputTokens) + double(m_cacheStats.totalCacheCreationTokens)
                         + double(m_cacheStats.totalCacheReadTokens);
    // With 200 input, 100 creation and 700 read tokens this is 700 / 1000, or "70%". Samples
    // without tokens give "0%", while no samples at all give the dash above.
    const double percent = total < 1 ? 0 : double(m_cacheStats.totalCacheReadTokens) / total * 100;
    return QString::number(qint64(std::round(percent))) + u"%"_s;
}

QString ToolAuditModel::hitRateTone() const
{
    const double total = double(m_cacheStats.totalInputTokens) + double(m_cacheStats.totalCacheCreationTokens)
                         + double(m_cacheStats.totalCacheReadTokens);
    if (m_cacheStats.sampleCount == 0 || total <= 0)
        return u"secondary"_s;
    // Compared before rounding, so the tone can differ from what the text suggests: 496 of 1000
    // reads "50%" but is 0.496 and therefore gold, not green.
    const double fraction = double(m_cacheStats.totalCacheReadTokens) / total;
    return fraction >= 0.5 ? u"green"_s : fraction >= 0.2 ? u"gold"_s : u"secondary"_s;
}

QString ToolAuditModel::samplesText() const
{
    return u"Last "_s + QString::number(m_cacheStats.sampleCount)
           + (m_cacheStats.sampleCount == 1 ? u" LLM turn"_s : u" LLM turns"_s);
}

// Empty when nothing was read from the cache, rather than a line about 0 tokens.
QString ToolAuditModel::servedText() const
{
    return m_cacheStats.totalCacheReadTokens >= 1
               ? formatTokenCount(m_cacheStats.totalCacheReadTokens) + u" tok served from cache"_s
               : QString();
}

// One decimal from a thousand up: 999 stays "999", 1234 gives "1.2k" and 2500000 gives "2.5M".
QString ToolAuditModel::formatTokenCount(qint64 count)
{
    if (count >= 1'000'000)
        return QString::asprintf("%.1fM", double(count) / 1'000'000);
    if (count >= 1000)
        return QString::asprintf("%.1fk", double(count) / 1000);
    return QString::number(count);
}

QString ToolAuditModel::relativeTime(const QDateTime& timestamp, const QDateTime& now)
{
    // Negative for the past: 90 seconds ago is -90, and 90 / 60 in whole numbers gives "1m ago".
    // 3599 seconds are still "59m ago", 3600 are "1h ago". A time in the future is above -60 and
    // reads "just now".
    const qint64 d = now.secsTo(timestamp);
    if (d > -60)
        return u"just now"_s;
    if (d > -3600)
        return QString::number(-d / 60) + u"m ago"_s;
    if (d > -86400)
        return QString::number(-d / 3600) + u"h ago"_s;
    return QString::number(-d / 86400) + u"d ago"_s;
}

// Has the same six lines for every call, with "N/A" or "None" for what is absent, where
// selectedDetails() leaves the key out.
QString ToolAuditModel::detailsText(const AgentEvent& event)
{
    const QDateTime local = event.timestamp.toLocalTime();
    return QStringList{
        u"Tool: "_s + event.toolName.value_or(u"unknown"_s),
        u"Status: "_s + (event.outputStatus.value_or(false) ? u"Success"_s : u"Failed"_s),
        u"Duration: "_s + (event.durationMs ? wholeMilliseconds(*event.durationMs) : u"N/A"_s),
        u"Time: "_s + QLocale().toString(local.date(), QLocale::ShortFormat) + u' '
            + QLocale().toString(local.time(), u"h:mm:ss AP"_s),
        u"Error: "_s + event.errorCode.value_or(u"None"_s),
        u"Metadata: "_s + event.metadata.value_or(u"None"_s),
    }
        .join(u'\n');
}

void ToolAuditModel::copyDetails(const QString& eventID) const
{
    // An id that is not loaded leaves the clipboard as it was.
    if (const AgentEvent* event = loadedEvent(eventID))
        ToolCallCards::copyText(detailsText(*event));
}
