#pragma once

#include "skills/learning/LearningRecords.h"

#include <QHash>
#include <QJsonObject>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class AgentEventStore;
class SkillStore;

// How one learned skill has fared on finished tasks.
struct SkillHealthMetrics {
    QUuid skillID;
    qint64 totalApplications = 0;
    qint64 successCount = 0;  // success or partial
    qint64 failureCount = 0;
    qint64 skipCount = 0;
    double avgTokensWithSkill = 0;
    double avgTokensWithout = 0;
    std::optional<QDateTime> lastApplied;
    std::optional<QDateTime> lastFailed;
    qint64 degradationStreak = 0;  // failures in a row

    // Failing repeatedly (more than 2 in a row) or mostly (under 40 % of 5 or more).
    bool isDegraded() const;
    bool isSkippedOften() const;
    QJsonObject toJson() const;
    static SkillHealthMetrics fromJson(const QJsonValue& json);  // throws std::invalid_argument
    bool operator==(const SkillHealthMetrics&) const = default;
};

// Keeps one health record per learned skill in "health_metrics.json" beside
// the skills, and at each check hands the degraded ones to whoever mends
// skills. The file is saved after every change, the check included, so a
// mended skill's fresh record survives a restart. Main thread.
class SkillHealthMonitor {
public:
    using DegradationHandler = std::function<QCoro::Task<void>(SkillHealthMetrics, QString)>;
    using OptimizationHandler = std::function<QCoro::Task<void>(SkillHealthMetrics)>;

    SkillHealthMonitor(std::shared_ptr<SkillStore> store, std::shared_ptr<AgentEventStore> eventStore);

    void recordApplication(const QUuid& skillID, TaskOutcome outcome);
    // A fresh start for a skill that was just mended: counts and streak to 0.
    void resetRecord(const QUuid& skillID);
    QCoro::Task<void> runHealthCheck();
    bool saveMetrics();

    const QHash<QString, SkillHealthMetrics>& metrics() const { return m_metrics; }
    // Degraded first, then by applications, most first.
    const QList<SkillHealthMetrics>& healthReport() const { return m_healthReport; }
    QString metricsPath() const { return m_metricsPath; }
    static QString degradationReason(const SkillHealthMetrics& record);

    DegradationHandler onDegradationDetected;
    OptimizationHandler onTriggerOptimizationNeeded;

private:
    void load();
    void updateHealthReport();

    std::shared_ptr<SkillStore> m_store;
    std::shared_ptr<AgentEventStore> m_eventStore;
    QString m_metricsPath;
    QHash<QString, SkillHealthMetrics> m_metrics;
    QList<SkillHealthMetrics> m_healthReport;
};
