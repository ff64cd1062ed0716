#pragma once

#include "daemon/DaemonRecords.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// One task as "daemon-state.json" keeps it.
struct PersistedDaemonTask {
    QUuid id;
    QString title;
    QString originalRequest;
    QStringList goals;
    QUuid conversationID;
    QString conversationTitle;
    DaemonTaskState state = DaemonTaskState::queued;
    qint64 stepsCompleted = 0;
    qint64 stepsTotal = 0;
    qint64 errorCount = 0;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QString> lastError;
    double maxRuntimeSeconds = 0;
    bool retryUntilSuccess = false;

    bool operator==(const PersistedDaemonTask&) const = default;
    QJsonObject toJson() const;
    static PersistedDaemonTask fromJson(const QJsonValue& value);
};

struct DaemonStateSnapshot {
    QList<PersistedDaemonTask> tasks;
    QDateTime updatedAt;
};

// The daemon's task table across restarts: "daemon-state.json" in the
// folder given (the data folder's "v2"), pretty-printed with sorted keys,
// written atomically at every change. A file that does not read whole is
// copied aside first and every task that still decodes is loaded, so one
// damaged record never costs the others. Main thread.
class DaemonStatePersistence {
public:
    explicit DaemonStatePersistence(QString folder);

    const QString& filePath() const { return m_filePath; }
    // Failures are logged, never thrown.
    void save(const DaemonStateSnapshot& snapshot);
    // Nothing when there is no file or nothing in it can be read.
    std::optional<DaemonStateSnapshot> load();

private:
    void keepAside(const QString& why);

    QString m_filePath;
};
