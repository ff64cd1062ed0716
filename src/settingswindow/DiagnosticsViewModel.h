#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

class BudgetDashboardViewModel;
class CostGovernorService;
class ToolResultCache;
class VMReadinessViewModel;
class VMState;
Q_MOC_INCLUDE("cost/views/BudgetDashboardViewModel.h")
Q_MOC_INCLUDE("vm/views/VMReadinessViewModel.h")

// The Diagnostics tab: links to the diagnostic screens, the tool-result
// cache's statistics and the newest crash log. The cache and the crash-log
// folder are read and cleared on workers (a cache busy with a turn, or a
// crash-log folder on a stuck mount, never stalls the window); results
// come back to the main thread. Main thread only.
class DiagnosticsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the settings window")
    Q_PROPERTY(bool hasToolCache READ hasToolCache CONSTANT)
    Q_PROPERTY(QString cacheStatsText READ cacheStatsText NOTIFY cacheChanged)
    Q_PROPERTY(QString cacheClearMessage READ cacheClearMessage NOTIFY cacheChanged)
    Q_PROPERTY(VMReadinessViewModel* vmReadiness READ vmReadiness CONSTANT)
    // "Running", "Booting", "Stopped", or empty without a bridge.
    Q_PROPERTY(QString vmBadge READ vmBadge NOTIFY vmChanged)
    Q_PROPERTY(BudgetDashboardViewModel* budgetDashboard READ budgetDashboard CONSTANT)
    Q_PROPERTY(QString monthSpendText READ monthSpendText NOTIFY spendChanged)
    Q_PROPERTY(bool crashLogLoading READ crashLogLoading NOTIFY crashLogChanged)
    Q_PROPERTY(bool hasCrashLog READ hasCrashLog NOTIFY crashLogChanged)
    Q_PROPERTY(QString crashLog READ crashLog NOTIFY crashLogChanged)

public:
    struct CacheStats {
        qint64 hits = 0;
        qint64 misses = 0;
        qint64 size = 0;
        qint64 capacity = 0;
    };
    static constexpr qint64 kShownCapacity = 512;

    using CrashLogReader = std::function<std::optional<QString>()>;

    // `readCrashLog` reads the newest crash log (CrashHandler's by default);
    // it is called on a worker.
    DiagnosticsViewModel(ToolResultCache* cache, VMState* vmState, VMReadinessViewModel* vmReadiness,
                         CostGovernorService* costGovernor, BudgetDashboardViewModel* budgetDashboard,
                         CrashLogReader readCrashLog = {}, QObject* parent = nullptr);

    bool hasToolCache() const { return m_cache != nullptr; }
    QString cacheStatsText() const;
    QString cacheClearMessage() const { return m_cacheClearMessage; }
    VMReadinessViewModel* vmReadiness() const { return m_vmReadiness; }
    QString vmBadge() const;
    BudgetDashboardViewModel* budgetDashboard() const;
    QString monthSpendText() const;
    bool crashLogLoading() const { return m_crashLogLoading; }
    bool hasCrashLog() const { return m_crashLog.has_value(); }
    QString crashLog() const { return m_crashLog.value_or(QString()); }

    // "12 hits • 3 misses • 9/512 entries • 80% hit rate".
    static QString statsLine(const CacheStats& stats);

    Q_INVOKABLE void refreshCacheStats();
    Q_INVOKABLE void clearCache();
    Q_INVOKABLE void refreshCrashLog();
    Q_INVOKABLE void copyCrashLog() const;
    Q_INVOKABLE void clearCrashLogs();

signals:
    void cacheChanged();
    void vmChanged();
    void spendChanged();
    void crashLogChanged();

private:
    ToolResultCache* m_cache;
    CrashLogReader m_readCrashLog;
    QPointer<VMState> m_vmState;
    // Both owned by the coordinator, which outlives every settings window.
    VMReadinessViewModel* m_vmReadiness;
    QPointer<CostGovernorService> m_costGovernor;
    BudgetDashboardViewModel* m_budgetDashboard;
    std::optional<CacheStats> m_cacheStats;
    QString m_cacheClearMessage;
    bool m_crashLogLoading = false;
    std::optional<QString> m_crashLog;
    // Only the newest read of the crash log is shown.
    quint64 m_crashLogGeneration = 0;
};
