/*
 * Keeps a ledger of model calls with running totals per day and per conversation, and decides from
 * those totals whether a spending cap is reached. Construction loads the prices, the archived
 * totals and the ledger, then builds the running totals. record changes memory at once and leaves
 * writing to a pool of one thread, which works on a snapshot and hands its outcome back. Ledger
 * entries beyond a cap are folded into the archived totals, so the totals reach further back than
 * the queries that walk the ledger. Prices can be replaced directly or from a URL.
 */
#include "cost/CostGovernorService.h"

#include "core/HttpRequest.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/Saturating.h"
#include "core/UuidText.h"
#include "core/WorkerTask.h"
#include "settings/TovimbleSettingsStore.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>

using namespace Qt::Literals::StringLiterals;

namespace {

// A table of every model's prices is well under a megabyte.
constexpr qint64 kPricingSizeCap = 4 * 1024 * 1024;

// These texts also form part of the override keys, and acknowledgeOverride compares its argument
// with them, so a scope has to come back exactly as a decision gave it.
const QString kScopeConversation = u"this conversation"_s;
const QString kScopeToday = u"today"_s;
const QString kScopeMonth = u"this month"_s;

// A value that is neither an array nor an object would come out as {}; the callers here pass just
// those two.
QByteArray compactJson(const QJsonValue& value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Reads one of the governor's files through `decode`. One that is there
// but does not read or decode is logged and flagged, so that its first
// overwrite keeps a copy of it; the governor then starts without it.
void readOwnFile(const QString& path, const char* what, bool& keepCopy,
                 const std::function<void(const QJsonValue&)>& decode)
{
    const JsonReadResult read = readJsonFile(path);
    // No file is the normal first start: nothing to warn about and nothing to copy.
    if (read.status == JsonReadResult::Status::missing)
        return;
    QString problem = read.error;
    if (read.ok()) {
        try {
            // The decoders passed in assign their member as the last step, so one that throws
            // leaves the member as it was.
            decode(read.value);
            return;
        } catch (const JsonDecodeError& error) {
            problem = error.message();
        }
    }
    keepCopy = true;
    qCWarning(lcStorage, "CostGovernor: %s does not decode, a copy is kept before it is overwritten: %s", what,
              qUtf8Printable(problem));
}

// Sums the costs per key and sorts the largest first. The hash has no fixed order, so equal costs
// are ordered by label to keep the rows steady from call to call. An entry exactly at `since`
// counts.
QList<CostGovernorService::Spend> spendBy(const QList<CostLedgerEntry>& ledger, const std::optional<QDateTime>& since,
                                          QString (*key)(const CostLedgerEntry&))
{
    QHash<QString, double> sums;
    for (const CostLedgerEntry& entry : ledger) {
        if (!since || entry.timestamp >= *since)
            sums[key(entry)] += entry.costUSD;
    }
    QList<CostGovernorService::Spend> rows;
    for (auto it = sums.cbegin(); it != sums.cend(); ++it)
        rows.append({it.key(), it.value()});
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.cost != b.cost ? a.cost > b.cost : a.label < b.label;
    });
    return rows;
}

} // namespace

CostGovernorService::CostGovernorService(TovimbleSettingsStore* settingsStore, const QString& directory,
                                         QNetworkAccessManager* session, QObject* parent)
    : QObject(parent),
      m_settingsStore(settingsStore),
      m_session(session),
      m_clock([] { return QDateTime::currentDateTime(); }),
      m_ledgerPath(QDir(directory).filePath(u"cost_ledger.json"_s)),
      m_pricingPath(QDir(directory).filePath(u"pricing.json"_s)),
      m_archivePath(QDir(directory).filePath(u"cost_totals.json"_s)),
      m_pricing(PricingTable::builtIn())
{
    // Done before anything is loaded or saved, so no save of this object can be under way yet.
    if (const int removed = removeStaleWriteTemporaries(
            directory, u"(cost_ledger|cost_totals|pricing)\\.json"_s); removed > 0)
        qCInfo(lcStorage, "CostGovernor: removed %d unfinished saves", removed);
    loadPricingOverride();
    loadLedger();
    rebuildTotals();
    m_dayTimer.setSingleShot(true);
    connect(&m_dayTimer, &QTimer::timeout, this, [this] {
        emit totalsChanged();  // today and this month begin afresh
        armDayTimer();
    });
    armDayTimer();
    // One thread makes saves run one after another, so two of them do not write the same file at
    // once.
    m_saveWorker.setMaxThreadCount(1);
    connect(&m_saveInFlight, &QFutureWatcherBase::finished, this, [this] {
        // The signal comes through the event loop and can arrive after flushSaves has waited for
        // the same run. The flag keeps the outcome from being applied a second time.
        if (!m_saveRunning)
            return;  // flushSaves took it already
        m_saveRunning = false;
        applySaveOutcome(m_saveInFlight.result());
        // Whatever was recorded while the save ran goes out in one further save.
        if (m_ledgerDirty)
            scheduleSave();
    });
}

CostGovernorService::~CostGovernorService()
{
    flushSaves();  // nothing recorded is lost at quit
}

// The timer's wait and the amounts for today and this month all depend on the clock, so a new one
// rearms the timer and announces changed totals.
void CostGovernorService::setClock(Clock clock)
{
    m_clock = std::move(clock);
    armDayTimer();
    emit totalsChanged();
}

QDateTime CostGovernorService::now() const
{
    return m_clock();
}

// Days are those of the system's time zone: a call at 23:30 UTC belongs to the next day at UTC+1.
// Totals, caps and archive all take their days from here and have to agree.
QDate CostGovernorService::localDate(const QDateTime& time) const
{
    return time.toLocalTime().date();
}

void CostGovernorService::armDayTimer()
{
    const QDateTime current = now().toLocalTime();
    // startOfDay gives the first moment of the day even where a clock change skips midnight.
    const QDateTime midnight = current.date().addDays(1).startOfDay();
    // Aims one second past midnight: at 22:00 the wait is 7,201 seconds. The clamp keeps it
    // between one second and 24 hours. Firing before midnight, as can happen on a 25-hour day,
    // just means another round, since the handler arms the timer again.
    const qint64 wait = std::clamp<qint64>(current.msecsTo(midnight) + 1000, 1000, 24 * 3600 * 1000);
    m_dayTimer.start(std::chrono::milliseconds(wait));
}

// Loading

void CostGovernorService::loadPricingOverride()
{
    // A file without rows leaves the built-in table in force.
    readOwnFile(m_pricingPath, "pricing override", m_keepPricingCopy, [this](const QJsonValue& value) {
        const PricingTable table = PricingTable::fromJson(value);
        if (!table.models.isEmpty())
            m_pricing = table;
    });
}

// The keys are ISO dates and UUID texts, the forms that fromJson parses. throughID names the last
// ledger entry whose cost is already in these sums.
QJsonObject CostGovernorService::Archive::toJson() const
{
    QJsonObject dayObject;
    for (auto it = days.cbegin(); it != days.cend(); ++it)
        dayObject.insert(it.key().toString(Qt::ISODate), it.value());
    QJsonObject conversationObject;
    for (auto it = conversations.cbegin(); it != conversations.cend(); ++it)
        conversationObject.insert(uuidText(it.key()), it.value());
    QJsonObject object{{u"days"_s, dayObject}, {u"conversations"_s, conversationObject}};
    if (throughID)
        object.insert(u"throughID"_s, uuidText(*throughID));
    return object;
}

// One bad key or value rejects the whole file, so that a partial sum does not pass for a complete
// one. readOwnFile then flags the file for a copy and the archive stays empty.
CostGovernorService::Archive CostGovernorService::Archive::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    Archive archive;
    archive.throughID = reader.optionalUuid("throughID"_L1);
    const QJsonObject dayObject = reader.jsonObject("days"_L1);
    for (auto it = dayObject.begin(); it != dayObject.end(); ++it) {
        const QDate day = QDate::fromString(it.key(), Qt::ISODate);
        if (!day.isValid() || !it.value().isDouble())
            throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, u"days."_s + it.key(), u"not a day's total"_s);
        archive.days.insert(day, it.value().toDouble());
    }
    const QJsonObject conversationObject = reader.jsonObject("conversations"_L1);
    for (auto it = conversationObject.begin(); it != conversationObject.end(); ++it) {
        const std::optional<QUuid> id = parseUuid(it.key());
        if (!id || !it.value().isDouble())
            throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, u"conversations."_s + it.key(),
                                  u"not a conversation's total"_s);
        archive.conversations.insert(*id, it.value().toDouble());
    }
    return archive;
}

void CostGovernorService::loadLedger()
{
    // Read before the ledger is trimmed, because its throughID decides which entries are dropped
    // below.
    readOwnFile(m_archivePath, "totals", m_keepArchiveCopy,
                [this](const QJsonValue& value) { m_archive = Archive::fromJson(value); });
    readOwnFile(m_ledgerPath, "ledger", m_keepLedgerCopy, [this](const QJsonValue& value) {
        if (!value.isArray())
            throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, QString(), u"expected an array"_s);
        m_ledger = decodeJsonList<CostLedgerEntry>(value.toArray());
    });

    // Killed between saving the totals and the trimmed ledger: the entries
    // up to the archived one are already counted there.
    if (m_archive.throughID) {
        // With entries A, B, C and D and a throughID of C, only D stays. Once the trimmed ledger
        // was saved too, the id is no longer found and nothing is dropped.
        const auto through = std::find_if(m_ledger.cbegin(), m_ledger.cend(), [&](const CostLedgerEntry& entry) {
            return entry.id == *m_archive.throughID;
        });
        if (through != m_ledger.cend())
            m_ledger.erase(m_ledger.cbegin(), through + 1);
    }
}

// Starts from the archived sums and adds the ledger on top. This is right only while no entry is
// in both, so it has to follow loadLedger, which removes the overlap.
void CostGovernorService::rebuildTotals()
{
    m_dayTotals = m_archive.days;
    m_conversationTotals = m_archive.conversations;
    for (const CostLedgerEntry& entry : std::as_const(m_ledger))
        addToTotals(entry);
}

// A day or conversation met for the first time starts at 0. An entry without a conversation still
// counts for its day and month.
void CostGovernorService::addToTotals(const CostLedgerEntry& entry)
{
    m_dayTotals[localDate(entry.timestamp)] += entry.costUSD;
    if (entry.conversationID)
        m_conversationTotals[*entry.conversationID] += entry.costUSD;
}

// Saving

bool CostGovernorService::writeKeepingUndecodable(const QString& path, bool& keepCopy, const QByteArray& bytes,
                                                  QString* error)
{
    // The old file is copied before it is replaced. When the copy fails the write is refused and
    // `keepCopy` stays set, so the next save tries again and the undecodable file survives until
    // then.
    if (keepCopy && QFile::exists(path)) {
        const QString copy = undecodableCopyPath(path);
        if (!QFile::copy(path, copy)) {
            *error = u"a copy of the undecodable file could not be kept at %1"_s.arg(copy);
            return false;
        }
    }
    // Cleared before the write: the copy exists by now, and a failed write does not call for a
    // second one.
    keepCopy = false;
    return writeFileAtomically(path, bytes, error);
}

// Gathers by value, on the governor's side, all that a save needs, so that runSave can work on
// another thread without a lock.
CostGovernorService::SaveJob CostGovernorService::nextSaveJob()
{
    SaveJob job;
    job.ledger = m_ledger;  // shared, not copied, until the next record
    job.ledgerPath = m_ledgerPath;
    job.archivePath = m_archivePath;
    job.keepLedgerCopy = m_keepLedgerCopy;
    job.keepArchiveCopy = m_keepArchiveCopy;
    // With three entries above the cap, the first three in the ledger are added to a copy of the
    // archive and throughID becomes the id of the third. m_archive and m_ledger themselves change
    // only in applySaveOutcome, after the totals have reached the disk.
    const qsizetype excess = m_ledger.size() - kLedgerCap;
    if (excess > 0) {
        // The trimmed entries' costs go to the totals file first; only once
        // it is saved do they leave the ledger, so no cost is lost or
        // counted twice whenever the app is killed.
        Archive archive = m_archive;
        for (qsizetype i = 0; i < excess; ++i) {
            const CostLedgerEntry& entry = m_ledger.at(i);
            archive.days[localDate(entry.timestamp)] += entry.costUSD;
            if (entry.conversationID)
                archive.conversations[*entry.conversationID] += entry.costUSD;
        }
        archive.throughID = m_ledger.at(excess - 1).id;
        job.archive = std::move(archive);
    }
    return job;
}

// Runs on the save worker: touches nothing of the governor's.
CostGovernorService::SaveOutcome CostGovernorService::runSave(SaveJob job)
{
    SaveOutcome outcome;
    // Stays 0 unless the totals are saved, and then the whole ledger is written, even above its
    // cap.
    qsizetype keepFrom = 0;
    if (job.archive) {
        QString error;
        if (writeKeepingUndecodable(job.archivePath, job.keepArchiveCopy, compactJson(job.archive->toJson()),
                                    &error)) {
            // The same number that nextSaveJob took as the excess, so exactly the entries now in
            // the archive are left out of the ledger file.
            keepFrom = job.ledger.size() - kLedgerCap;
            outcome.savedArchive = std::move(job.archive);
        } else {
            // Kept in the ledger for now; the next save tries again.
            qCCritical(lcStorage, "CostGovernor: failed to save totals: %s", qUtf8Printable(error));
        }
    }
    QJsonArray array;
    for (qsizetype i = keepFrom; i < job.ledger.size(); ++i)
        array.append(job.ledger.at(i).toJson());
    QString error;
    // When this fails after the totals were saved, the ledger file may still hold entries that the
    // archive counts; throughID lets loadLedger drop them at the next start.
    if (!writeKeepingUndecodable(job.ledgerPath, job.keepLedgerCopy, compactJson(array), &error))
        qCCritical(lcStorage, "CostGovernor: failed to save ledger: %s", qUtf8Printable(error));
    // The job holds copies of the flags, so their new state has to travel back with the outcome.
    outcome.keepLedgerCopy = job.keepLedgerCopy;
    outcome.keepArchiveCopy = job.keepArchiveCopy;
    return outcome;
}

// Starts a save, or notes that one is due. Three records during a running save lead to one further
// save, not three.
void CostGovernorService::scheduleSave()
{
    m_ledgerDirty = true;
    if (m_saveRunning)
        return;  // the save after the one in flight writes this too
    // Cleared before the snapshot is taken, which holds everything recorded so far; a later record
    // sets it again.
    m_ledgerDirty = false;
    m_saveRunning = true;
    m_saveInFlight.setFuture(QtConcurrent::run(&m_saveWorker, &CostGovernorService::runSave, nextSaveJob()));
}

void CostGovernorService::applySaveOutcome(const SaveOutcome& outcome)
{
    m_keepLedgerCopy = outcome.keepLedgerCopy;
    m_keepArchiveCopy = outcome.keepArchiveCopy;
    // Without saved totals the excess entries have to stay in the ledger, the one place that holds
    // their costs.
    if (!outcome.savedArchive)
        return;
    m_archive = *outcome.savedArchive;
    // Looked up by id, since entries recorded during the save have been appended behind it and
    // must stay. The running totals need no change: the trimmed costs were added to them when
    // recorded and remain part of them.
    const auto through = std::find_if(m_ledger.cbegin(), m_ledger.cend(), [&](const CostLedgerEntry& entry) {
        return entry.id == *m_archive.throughID;
    });
    if (through != m_ledger.cend())
        m_ledger.erase(m_ledger.cbegin(), through + 1);
}

// Blocks until nothing is waiting to be written: it takes over the run in flight, then does any
// remaining save on the calling thread.
void CostGovernorService::flushSaves()
{
    if (m_saveRunning) {
        m_saveInFlight.waitForFinished();
        m_saveRunning = false;
        // Applied before the next job is built, so that job starts from the trimmed ledger, the
        // new archive and the current copy flags.
        applySaveOutcome(m_saveInFlight.result());
    }
    if (m_ledgerDirty) {
        m_ledgerDirty = false;
        applySaveOutcome(runSave(nextSaveJob()));
    }
}

// Recording

void CostGovernorService::resetTurnCost()
{
    if (m_costThisTurn == 0)
        return;
    m_costThisTurn = 0;
    emit totalsChanged();
}

void CostGovernorService::record(const CostLedgerEntry& given)
{
    CostLedgerEntry entry = given;
    // Trimming finds its place in the ledger by id, so an entry without one gets a fresh id.
    if (entry.id.isNull())
        entry.id = QUuid::createUuid();
    // Whole seconds, as the file keeps them, so a reload sums the same days.
    const QDateTime stamp = now().toUTC();
    // This replaces the caller's time stamp, so the governor's clock alone decides which day is
    // charged.
    entry.timestamp = QDateTime::fromSecsSinceEpoch(stamp.toSecsSinceEpoch(), Qt::UTC);
    // The negated comparison catches NaN as well, which would turn each total it is added to into
    // NaN for good.
    if (!(entry.costUSD >= 0))
        entry.costUSD = 0;  // NaN or negative: nothing was spent that we know of

    // Memory comes first: the snapshot taken by scheduleSave has to contain the entry, and
    // listeners to totalsChanged should read sums that include it.
    m_ledger.append(entry);
    addToTotals(entry);
    m_costThisTurn += entry.costUSD;
    if (entry.conversationID)
        m_lastConversation = entry.conversationID;
    scheduleSave();
    emit totalsChanged();
}

// Follows the last recorded entry that named a conversation; until there is one, the amount is 0.
double CostGovernorService::costThisConversation() const
{
    return m_lastConversation ? conversationTotal(*m_lastConversation) : 0;
}

double CostGovernorService::costToday() const
{
    return m_dayTotals.value(localDate(now()));
}

double CostGovernorService::costThisMonth() const
{
    const QDate today = localDate(now());
    double sum = 0;
    // The map is sorted by date, so the walk begins at the first spending day of the month and
    // ends after its last day, in February 2024 from the 1st to the 29th. The day totals include
    // archived days, so a trimmed ledger does not lower the sum.
    for (auto it = m_dayTotals.lowerBound(QDate(today.year(), today.month(), 1));
         it != m_dayTotals.cend() && it.key() <= QDate(today.year(), today.month(), today.daysInMonth()); ++it)
        sum += it.value();
    return sum;
}

double CostGovernorService::conversationTotal(const QUuid& conversationID) const
{
    return m_conversationTotals.value(conversationID);
}

QDateTime CostGovernorService::monthStart() const
{
    const QDate today = localDate(now());
    return QDate(today.year(), today.month(), 1).startOfDay();
}

// Caps

BudgetDecision CostGovernorService::checkBudget(const QUuid& conversationID)
{
    const BudgetDecision decision = budgetDecision(conversationID);
    // Other answers leave an earlier pause standing; acknowledgeOverride or dismissPause clears
    // it.
    if (decision.kind == BudgetDecision::Kind::pause) {
        const PendingBudgetPause pause{conversationID, decision.scope, decision.current, decision.limit};
        // A pause equal to the one already noted is not announced again.
        if (m_pendingPause != pause) {
            m_pendingPause = pause;
            emit pendingPauseChanged();
        }
    }
    return decision;
}

BudgetDecision CostGovernorService::budgetDecision(const QUuid& conversationID) const
{
    // Without settings there are no caps, and the default decision is ok.
    if (!m_settingsStore)
        return {};
    const TovimbleSettings& settings = m_settingsStore->settings();
    const QDate today = localDate(now());
    struct Cap {
        // Refers to the scope constants above, which outlive this table.
        const QString& scope;
        double limit;
        double spent;
        // Part of the override key, so an override of the daily or monthly cap lapses with its day
        // or month. A conversation has no period, and its override does not lapse with the date.
        QString period;
    };
    // The order matters, as the first reached cap without an override decides. With 5.20 spent of
    // a daily 5 and 60 of a monthly 50, the answer names today.
    const Cap caps[] = {
        {kScopeConversation, settings.perConversationBudgetUSD, conversationTotal(conversationID), QString()},
        {kScopeToday, settings.dailyBudgetUSD, costToday(), today.toString(Qt::ISODate)},
        {kScopeMonth, settings.monthlyBudgetUSD, costThisMonth(), today.toString(u"yyyy-MM"_s)},
    };
    std::optional<BudgetDecision> overridden;
    for (const Cap& cap : caps) {
        // A limit of 0 or below means no cap. Spending exactly the limit already counts as
        // reaching it.
        if (!(cap.limit > 0) || cap.spent < cap.limit)
            continue;
        // An override lifts only its own cap: a later cap still decides.
        if (m_overrides.contains(uuidText(conversationID) + u'|' + cap.scope + u'|' + cap.period)) {
            // Held back until the remaining caps are checked; if none of them decides, the first
            // overridden cap is reported as a warning.
            if (!overridden)
                overridden = BudgetDecision{BudgetDecision::Kind::warn, cap.scope, cap.spent, cap.limit};
            continue;
        }
        switch (settings.onBudgetExceeded) {
        case BudgetExceededAction::warn:
            return {BudgetDecision::Kind::warn, cap.scope, cap.spent, cap.limit};
        case BudgetExceededAction::pause:
            return {BudgetDecision::Kind::pause, cap.scope, cap.spent, cap.limit};
        case BudgetExceededAction::block:
            return {BudgetDecision::Kind::block, cap.scope, cap.spent, cap.limit};
        }
    }
    return overridden.value_or(BudgetDecision{});
}

// The override holds for this conversation alone, even when the cap is the daily or monthly one:
// another conversation is still stopped by it.
void CostGovernorService::acknowledgeOverride(const QUuid& conversationID, const QString& scope)
{
    const QDate today = localDate(now());
    QString period;
    if (scope == kScopeToday)
        period = today.toString(Qt::ISODate);
    else if (scope == kScopeMonth)
        period = today.toString(u"yyyy-MM"_s);
    // Has to be built exactly as budgetDecision builds it. For the daily cap on 2024-03-05 the key
    // ends in "|today|2024-03-05", which no longer matches the day after.
    m_overrides.insert(uuidText(conversationID) + u'|' + scope + u'|' + period);
    // Only the pause this override answers is cleared; one for another conversation or cap stays.
    if (m_pendingPause && m_pendingPause->conversationID == conversationID && m_pendingPause->scope == scope) {
        m_pendingPause.reset();
        emit pendingPauseChanged();
    }
}

std::optional<QUuid> CostGovernorService::pausedConversationID() const
{
    if (m_pendingPause)
        return m_pendingPause->conversationID;
    return std::nullopt;
}

void CostGovernorService::dismissPause()
{
    if (!m_pendingPause)
        return;
    m_pendingPause.reset();
    emit pendingPauseChanged();
}

// Pricing

std::optional<ModelPricing> CostGovernorService::pricing(const QString& provider, const QString& model) const
{
    return m_pricing.lookup(provider, model);
}

// Changes the prices in memory only; applyPricing is the way that also saves them. Costs already
// in the ledger are not priced again.
void CostGovernorService::setPricingTable(const PricingTable& table)
{
    m_pricing = table;
    emit pricingChanged();
}

// The new prices take effect before the save. False therefore means either that an empty table was
// refused and the old prices stand, or that the new ones are in force but not on disk; `error`
// tells which.
bool CostGovernorService::applyPricing(const PricingTable& table, QString* error)
{
    if (table.models.isEmpty()) {
        if (error)
            *error = u"the table holds no models"_s;
        return false;
    }
    setPricingTable(table);
    QString reason;
    if (!writeKeepingUndecodable(m_pricingPath, m_keepPricingCopy, encodeJson(table.toJson()), &reason)) {
        qCCritical(lcStorage, "CostGovernor: failed to save pricing override: %s", qUtf8Printable(reason));
        if (error)
            *error = reason;
        return false;
    }
    return true;
}

// The URL is taken by value, since a reference could dangle once the coroutine is suspended. A
// failed download, an HTTP error or an answer that is no price table gives a failed result and
// leaves the current prices in force.
QCoro::Task<PricingReloadResult> CostGovernorService::reloadPricing(QUrl url)
{
    // The governor can be destroyed while the download is awaited. The guard is null then, and the
    // check after the download ends the coroutine before it touches a member.
    const QPointer<CostGovernorService> self(this);
    const auto failed = [](const QString& why) { return PricingReloadResult{false, u"Pricing not reloaded: "_s + why}; };
    if (!m_session)
        co_return failed(u"no network access."_s);
    std::optional<HttpResponse> response;
    try {
        HttpRequest request = HttpRequest::get(url, std::chrono::seconds(30));
        request.sizeCap = kPricingSizeCap;
        QCoro::Task<std::optional<HttpResponse>> fetch = fetchHttp(m_session, request);
        response = co_await fetch;
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "CostGovernor: remote pricing fetch failed: %s", error.what());
        co_return failed(QString::fromUtf8(error.what()));
    }
    if (!self)
        co_return failed(u"the app is closing."_s);
    if (!response)
        co_return failed(u"the address gave no HTTP answer."_s);
    if (!response->isSuccess())
        co_return failed(u"the server answered HTTP %1."_s.arg(response->statusCode));

    PricingTable table;
    try {
        // Read on a worker: a large table takes a while to parse.
        const QByteArray body = response->body;
        // The worker fills `table` in the coroutine's frame, and nothing here reads it until the
        // await has returned, so the two threads do not use it at the same time.
        QCoro::Task<void> parsing = runOnWorker(QThreadPool::globalInstance(), [&table, body] {
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
            // Thrown on the worker; runOnWorker carries it over to the catch below.
            if (parseError.error != QJsonParseError::NoError)
                throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(), parseError.errorString());
            table = PricingTable::fromJson(document.isObject() ? QJsonValue(document.object())
                                                               : QJsonValue(document.array()));
        });
        co_await parsing;
    } catch (const JsonDecodeError& error) {
        qCCritical(lcStorage, "CostGovernor: remote pricing fetch failed: %s", qUtf8Printable(error.message()));
        co_return failed(u"the answer is not a pricing table (%1)."_s.arg(error.message()));
    }
    if (table.models.isEmpty())
        co_return failed(u"the table holds no models."_s);
    QString error;
    const qsizetype rows = table.models.size();
    // Still a success when saving fails, because the new prices are already in use; the message
    // names the reason they were not kept.
    if (!applyPricing(table, &error))
        co_return PricingReloadResult{true, u"Pricing reloaded — %1 models, but not saved: %2"_s.arg(rows).arg(error)};
    co_return PricingReloadResult{true, u"Pricing reloaded — %1 models."_s.arg(rows)};
}

// Queries

QList<CostGovernorService::Spend> CostGovernorService::spendByProvider(const std::optional<QDateTime>& since) const
{
    // Walks the ledger alone, as do the other breakdowns by model, conversation and hour: the
    // archive keeps no provider, model or token counts, so trimmed entries do not appear.
    return spendBy(m_ledger, since, [](const CostLedgerEntry& entry) { return entry.provider; });
}

QList<CostGovernorService::Spend> CostGovernorService::spendByModel(const std::optional<QDateTime>& since) const
{
    return spendBy(m_ledger, since, [](const CostLedgerEntry& entry) { return entry.model; });
}

QList<CostGovernorService::ConversationSpend> CostGovernorService::topConversations(
    const std::optional<QDateTime>& since, int limit) const
{
    QHash<QUuid, ConversationSpend> sums;
    for (const CostLedgerEntry& entry : m_ledger) {
        if (!entry.conversationID || (since && entry.timestamp < *since))
            continue;
        // The first entry of a conversation creates its row; later ones add to it.
        ConversationSpend& sum = sums[*entry.conversationID];
        sum.conversationID = *entry.conversationID;
        sum.cost += entry.costUSD;
        ++sum.calls;
    }
    QList<ConversationSpend> rows = sums.values();
    std::sort(rows.begin(), rows.end(), [](const ConversationSpend& a, const ConversationSpend& b) {
        // Ids break ties, because the hash yields the rows in no fixed order.
        return a.cost != b.cost ? a.cost > b.cost : a.conversationID < b.conversationID;
    });
    // A negative limit counts as 0 and gives an empty list.
    if (rows.size() > std::max(limit, 0))
        rows.resize(std::max(limit, 0));
    return rows;
}

// Reads the day totals, so archived days are included, and days without spending appear as 0. On
// 2024-03-05, 3 days give the 3rd, 4th and 5th in that order; 0 or fewer give an empty list.
QList<CostGovernorService::DaySpend> CostGovernorService::dailySpend(int days) const
{
    QList<DaySpend> rows;
    const QDate today = localDate(now());
    for (int i = days - 1; i >= 0; --i) {
        const QDate day = today.addDays(-i);
        rows.append({day, m_dayTotals.value(day)});
    }
    return rows;
}

QList<CostGovernorService::HourTokens> CostGovernorService::hourlyTokens(const QDateTime& from,
                                                                          const QDateTime& to) const
{
    QMap<QDateTime, HourTokens> hours;
    for (const CostLedgerEntry& entry : m_ledger) {
        // Both ends of the range are included.
        if (entry.timestamp < from || entry.timestamp > to)
            continue;
        const QDateTime local = entry.timestamp.toLocalTime();
        // Cut down to the full hour, so 14:37 falls under 14:00. The map keeps the rows in time
        // order, and an hour without calls has no row.
        const QDateTime hour(local.date(), QTime(local.time().hour(), 0));
        HourTokens& row = hours[hour];
        row.hour = hour;
        // fromJson raises negative counts to 0 but record does not, so they are caught here again.
        row.inputTokens = saturatingSum(row.inputTokens, std::max<qint64>(entry.inputTokens, 0));
        row.outputTokens = saturatingSum(row.outputTokens, std::max<qint64>(entry.outputTokens, 0));
    }
    return hours.values();
}

// Counts within the ledger only; a call leaves this number once its entry is trimmed into the
// archive.
qint64 CostGovernorService::unpricedCalls(const std::optional<QDateTime>& since) const
{
    return std::count_if(m_ledger.cbegin(), m_ledger.cend(), [&](const CostLedgerEntry& entry) {
        return entry.unpriced && (!since || entry.timestamp >= *since);
    });
}
