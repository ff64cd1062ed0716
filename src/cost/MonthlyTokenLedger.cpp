/*
 * Keeps a running token total for the current month in a small JSON file. forDirectory() hands out
 * one shared object per file path, and construction loads the file and then starts the month over
 * if it is stale. Later reads and additions run the same month check first, so even asking for the
 * total can write the file and send tokensChanged. A file that does not decode is copied aside
 * before it is replaced.
 */
#include "cost/MonthlyTokenLedger.h"

#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/Saturating.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;

namespace {

QHash<QString, std::weak_ptr<MonthlyTokenLedger>>& openLedgers()
{
    static QHash<QString, std::weak_ptr<MonthlyTokenLedger>> ledgers;
    return ledgers;
}

} // namespace

std::shared_ptr<MonthlyTokenLedger> MonthlyTokenLedger::forDirectory(const QString& directory, Clock clock)
{
    // The absolute path is the registry key, so relative and absolute spellings of a folder lead
    // to the same ledger.
    const QString path = QFileInfo(QDir(directory).filePath(u"monthly_token_usage.json"_s)).absoluteFilePath();
    // The registry holds weak references and does not keep a ledger alive. While one is open, the
    // clock passed here is ignored.
    if (std::shared_ptr<MonthlyTokenLedger> open = openLedgers().value(path).lock())
        return open;
    removeStaleWriteTemporaries(QFileInfo(path).absolutePath(), u"monthly_token_usage\\.json"_s);
    std::shared_ptr<MonthlyTokenLedger> ledger(new MonthlyTokenLedger(path, std::move(clock)));
    openLedgers().insert(path, ledger);
    return ledger;
}

MonthlyTokenLedger::MonthlyTokenLedger(QString path, Clock clock) : m_path(std::move(path)), m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return QDateTime::currentDateTime(); };
    // The stored month must be loaded before it is compared with today. With no file, year and
    // month stay 0, so rollOver() writes a new one.
    load();
    rollOver();
}

MonthlyTokenLedger::~MonthlyTokenLedger()
{
    auto& ledgers = openLedgers();
    // Only an expired entry is removed: one that is still alive belongs to a newer ledger for the
    // same path.
    if (auto it = ledgers.find(m_path); it != ledgers.end() && it->expired())
        ledgers.erase(it);
}

void MonthlyTokenLedger::setClock(Clock clock)
{
    m_clock = std::move(clock);
    rollOver();
}

void MonthlyTokenLedger::load()
{
    const JsonReadResult read = readJsonFile(m_path);
    if (read.status == JsonReadResult::Status::missing)
        return;
    try {
        if (!read.ok())
            throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(), read.error);
        const JsonObjectReader reader(read.value);
        // All three values are read before any member is set, so a bad file leaves the ledger at
        // its zero defaults.
        const qint64 year = reader.integer("year"_L1);
        const qint64 month = reader.integer("month"_L1);
        const qint64 tokens = reader.integer("tokensUsed"_L1);
        m_year = int(year);
        m_month = int(month);
        m_tokens = std::max<qint64>(tokens, 0);
    } catch (const JsonDecodeError& error) {
        m_keepCopy = true;
        qCWarning(lcStorage, "TaskTokenBudget: monthly ledger undecodable, a copy is kept: %s",
                  qUtf8Printable(error.message()));
    }
}

void MonthlyTokenLedger::rollOver()
{
    const QDate today = m_clock().toLocalTime().date();
    if (today.year() == m_year && today.month() == m_month)
        return;
    m_year = today.year();
    m_month = today.month();
    // Year, month and count are all current before the signal, so a slot that calls
    // tokensThisMonth() does not roll over again.
    m_tokens = 0;
    save();
    emit tokensChanged(m_tokens);
}

qint64 MonthlyTokenLedger::tokensThisMonth()
{
    rollOver();
    return m_tokens;
}

void MonthlyTokenLedger::add(qint64 count)
{
    if (count <= 0)
        return;
    rollOver();
    m_tokens = saturatingSum(m_tokens, count);
    save();
    emit tokensChanged(m_tokens);
}

void MonthlyTokenLedger::save()
{
    QString error;
    // Without a copy nothing is written, and the flag stays set so that the next save tries again.
    if (m_keepCopy && QFile::exists(m_path) && !QFile::copy(m_path, undecodableCopyPath(m_path))) {
        qCCritical(lcStorage, "TaskTokenBudget: failed to save monthly ledger: %s",
                   "a copy of the undecodable file could not be kept");
        return;
    }
    m_keepCopy = false;
    const QJsonObject object{{u"year"_s, m_year}, {u"month"_s, m_month}, {u"tokensUsed"_s, m_tokens}};
    if (!writeFileAtomically(m_path, QJsonDocument(object).toJson(QJsonDocument::Compact), &error))
        qCCritical(lcStorage, "TaskTokenBudget: failed to save monthly ledger: %s", qUtf8Printable(error));
}
