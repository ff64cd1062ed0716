/*
 * Counts how each skill fares, keeps the counts on disk and passes troubled skills to handlers.
 * The constructor loads the file; after that recordApplication and resetRecord change the map in
 * memory, write the whole file and rebuild the sorted report. The method runHealthCheck walks a
 * copy of the map and awaits the handlers, which may change the records meanwhile. Handlers have
 * to be set before a check, since a skill is passed over when the one it needs is missing.
 */
#include "skills/learning/SkillHealthMonitor.h"

#include "core/IsoDate.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/Saturating.h"
#include "skills/SkillStore.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

// This form is the key in the map and in the file, so lookups must go through it.
QString keyOf(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QDateTime> optionalDate(const QJsonObject& json, const QString& key)
{
    const QJsonValue value = json.value(key);
    // A date may be absent or null, but one that is present and unreadable throws, which makes
    // load give up the whole file.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    const std::optional<QDateTime> date = parseIsoDate(value.toString());
    if (!date)
        throw std::invalid_argument((key + u": not an ISO 8601 date"_s).toStdString());
    return date;
}

} // namespace

bool SkillHealthMetrics::isDegraded() const
{
    // Three failures in a row are enough, even below the five applications the rate needs.
    if (degradationStreak > 2)
        return true;
    // The count is tested first, which also keeps the division from a zero divisor. With 5
    // applications, 1 success (0.2) is degraded, while 2 (0.4) are not.
    return totalApplications >= 5 && double(successCount) / double(totalApplications) < 0.4;
}

bool SkillHealthMetrics::isSkippedOften() const
{
    // For example, 8 skips against 10 applications exceed the limit of 7.
    return totalApplications >= 1 && double(skipCount) > double(totalApplications) * 0.7;
}

QJsonObject SkillHealthMetrics::toJson() const
{
    QJsonObject json{{u"skillID"_s, keyOf(skillID)},
                     {u"totalApplications"_s, totalApplications},
                     {u"successCount"_s, successCount},
                     {u"failureCount"_s, failureCount},
                     {u"skipCount"_s, skipCount},
                     {u"avgTokensWithSkill"_s, avgTokensWithSkill},
                     {u"avgTokensWithout"_s, avgTokensWithout},
                     {u"degradationStreak"_s, degradationStreak}};
    // Absent dates are left out rather than written as null. Fractions of a second are dropped, so
    // a record read back may differ from the one in memory.
    if (lastApplied)
        json.insert(u"lastApplied"_s, isoDateStringWholeSeconds(*lastApplied));
    if (lastFailed)
        json.insert(u"lastFailed"_s, isoDateStringWholeSeconds(*lastFailed));
    return json;
}

SkillHealthMetrics SkillHealthMetrics::fromJson(const QJsonValue& value)
{
    if (!value.isObject())
        throw std::invalid_argument((u"health record: not an object"_s).toStdString());
    const QJsonObject json = value.toObject();
    // The numbers are all required: a missing one is refused rather than read as 0.
    auto integer = [&](const QString& key) {
        const QJsonValue v = json.value(key);
        if (!v.isDouble())
            throw std::invalid_argument((key + u": missing or not a number"_s).toStdString());
        return saturatingInt64(v.toDouble());
    };
    auto real = [&](const QString& key) {
        const QJsonValue v = json.value(key);
        if (!v.isDouble())
            throw std::invalid_argument((key + u": missing or not a number"_s).toStdString());
        return v.toDouble();
    };
    SkillHealthMetrics record;
    // Text that is not a UUID gives a null id, so one test covers both a missing and a malformed
    // value.
    record.skillID = QUuid::fromString(json.value(u"skillID"_s).toString());
    if (record.skillID.isNull())
        throw std::invalid_argument((u"skillID: missing or not a UUID"_s).toStdString());
    record.totalApplications = integer(u"totalApplications"_s);
    record.successCount = integer(u"successCount"_s);
    record.failureCount = integer(u"failureCount"_s);
    record.skipCount = integer(u"skipCount"_s);
    record.avgTokensWithSkill = real(u"avgTokensWithSkill"_s);
    record.avgTokensWithout = real(u"avgTokensWithout"_s);
    record.degradationStreak = integer(u"degradationStreak"_s);
    record.lastApplied = optionalDate(json, u"lastApplied"_s);
    record.lastFailed = optionalDate(json, u"lastFailed"_s);
    return record;
}

SkillHealthMonitor::SkillHealthMonitor(std::shared_ptr<SkillStore> store, std::shared_ptr<AgentEventStore> eventStore)
    : m_store(std::move(store)), m_eventStore(std::move(eventStore))
{
    // The folder is created first so that later saves have somewhere to write. The store must not
    // be null.
    QDir().mkpath(m_store->baseDir());
    m_metricsPath = QDir(m_store->baseDir()).filePath(u"health_metrics.json"_s);
    load();
}

void SkillHealthMonitor::load()
{
    const JsonReadResult read = readJsonFile(m_metricsPath);
    if (!read.ok() || !read.value.isObject())
        return;
    // Filled apart from the live map, so one bad record means nothing is taken over, rather than
    // half a file.
    QHash<QString, SkillHealthMetrics> loaded;
    try {
        const QJsonObject all = read.value.toObject();
        for (auto it = all.begin(); it != all.end(); ++it)
            loaded.insert(it.key(), SkillHealthMetrics::fromJson(it.value()));
    } catch (const std::exception&) {
        return;
    }
    m_metrics = std::move(loaded);
    updateHealthReport();
}

bool SkillHealthMonitor::saveMetrics()
{
    QJsonObject all;
    // The whole map is written each time, not just the changed record.
    for (auto it = m_metrics.cbegin(); it != m_metrics.cend(); ++it)
        all.insert(it.key(), it.value().toJson());
    QString error;
    if (!writeJsonFile(m_metricsPath, all, &error)) {
        qCCritical(lcLearning, "Failed to save health metrics: %s", qPrintable(error));
        return false;
    }
    return true;
}

void SkillHealthMonitor::updateHealthReport()
{
    QList<SkillHealthMetrics> report = m_metrics.values();
    // A degraded skill with 3 applications comes before a healthy one with 50. Ties keep the order
    // of the hash, which is not defined.
    std::stable_sort(report.begin(), report.end(), [](const SkillHealthMetrics& a, const SkillHealthMetrics& b) {
        if (a.isDegraded() != b.isDegraded())
            return a.isDegraded();
        return a.totalApplications > b.totalApplications;
    });
    m_healthReport = std::move(report);
}

void SkillHealthMonitor::recordApplication(const QUuid& skillID, TaskOutcome outcome)
{
    const QString key = keyOf(skillID);
    // An unknown skill starts from a default record with all counts at 0.
    SkillHealthMetrics record = m_metrics.value(key);
    record.skillID = skillID;
    ++record.totalApplications;
    record.lastApplied = QDateTime::currentDateTimeUtc();
    if (outcome == TaskOutcome::failure) {
        ++record.failureCount;
        record.lastFailed = QDateTime::currentDateTimeUtc();
        ++record.degradationStreak;
    } else {
        ++record.successCount;
        // Any outcome but failure ends the streak: two failures, a success and another failure
        // leave it at 1.
        record.degradationStreak = 0;
    }
    m_metrics.insert(key, record);
    // A failed save is only logged. The record stays in memory and goes out with the next save
    // that works.
    saveMetrics();
    updateHealthReport();
}

void SkillHealthMonitor::resetRecord(const QUuid& skillID)
{
    const QString key = keyOf(skillID);
    const auto it = m_metrics.find(key);
    // A skill without a record gets none here, and the file is not written.
    if (it == m_metrics.end())
        return;
    // The skip count and token averages go back to 0 too; only the id and the two dates carry
    // over.
    SkillHealthMetrics fresh;
    fresh.skillID = skillID;
    fresh.lastApplied = it->lastApplied;
    fresh.lastFailed = it->lastFailed;
    *it = fresh;
    saveMetrics();
    updateHealthReport();
}

QString SkillHealthMonitor::degradationReason(const SkillHealthMetrics& record)
{
    // No applications give 0 instead of a division by zero. One success in 4 with a streak of 3
    // reads "Success rate: 25%, degradation streak: 3, total applications: 4".
    const double rate =
        record.totalApplications < 1 ? 0.0 : double(record.successCount) / double(record.totalApplications) * 100.0;
    return u"Success rate: "_s + QString::asprintf("%.0f%%", rate) + u", degradation streak: "_s
         + QString::number(record.degradationStreak) + u", total applications: "_s
         + QString::number(record.totalApplications);
}

QCoro::Task<void> SkillHealthMonitor::runHealthCheck()
{
    qCInfo(lcLearning, "Running skill health check on %lld skills", qint64(m_metrics.size()));
    // A handler may reset a record while this loop is suspended, and changing the live hash would
    // invalidate its iterators. The loop therefore judges each skill by its state at the start of
    // the check.
    const QHash<QString, SkillHealthMetrics> snapshot = m_metrics;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        const SkillHealthMetrics record = it.value();
        if (record.isDegraded() && onDegradationDetected) {
            const QString reason = degradationReason(record);
            qCCritical(lcLearning, "Skill %s is degraded: %s", qPrintable(it.key()), qPrintable(reason));
            // The local copy keeps the handler, and whatever a lambda captured, alive until its
            // task has finished, even if the member is replaced meanwhile.
            const DegradationHandler handler = onDegradationDetected;
            auto handling = handler(record, reason);
            co_await handling;
        }
        // Uses the same snapshot record, so a skill that was just mended can still be passed on
        // here.
        if (record.isSkippedOften() && onTriggerOptimizationNeeded) {
            qCInfo(lcLearning, "Skill %s is skipped often (%lld/%lld), triggering optimization", qPrintable(it.key()),
                   record.skipCount, record.totalApplications);
            const OptimizationHandler handler = onTriggerOptimizationNeeded;
            auto handling = handler(record);
            co_await handling;
        }
    }
    updateHealthReport();
    // What the handlers changed (a mended skill's fresh record) must outlive the run.
    if (!m_metrics.isEmpty())
        saveMetrics();
}
