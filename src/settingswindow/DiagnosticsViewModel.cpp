/*
 * Supplies the Diagnostics tab with cache counters, VM state, monthly spend and the newest crash
 * log. VM and spend text is computed from the live objects on each read, while cache and crash-log
 * results are kept in members. Those are filled by worker jobs whose continuations run on this
 * object's thread, store the result and then emit the change signal. Reading and clearing the
 * crash log share a generation counter, which lets a later request overrule an earlier one.
 */
#include "settingswindow/DiagnosticsViewModel.h"

#include "platform/CrashHandler.h"
#include "cost/views/BudgetDashboardViewModel.h"
#include "cost/CostGovernor.h"
#include "cost/CostGovernorService.h"
#include "tools/ToolResultCache.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/views/VMReadinessViewModel.h"

#include <QClipboard>
#include <QFuture>
#include <QGuiApplication>
#include <QtConcurrent/QtConcurrentRun>

using namespace Qt::StringLiterals;

DiagnosticsViewModel::DiagnosticsViewModel(ToolResultCache* cache, VMState* vmState, VMReadinessViewModel* vmReadiness,
                                           CostGovernorService* costGovernor,
                                           BudgetDashboardViewModel* budgetDashboard, CrashLogReader readCrashLog,
                                           QObject* parent)
    : QObject(parent), m_cache(cache),
      m_readCrashLog(readCrashLog ? std::move(readCrashLog) : CrashLogReader(&CrashHandler::recentCrashLogs)),
      m_vmState(vmState), m_vmReadiness(vmReadiness), m_costGovernor(costGovernor),
      m_budgetDashboard(budgetDashboard)
{
    if (m_vmState) {
        // Runs once now and again whenever the VM state announces another bridge, since the ready
        // and booting signals belong to the bridge itself. The unique connections keep a bridge
        // announced twice from being connected twice.
        auto followBridge = [this] {
            if (LinuxBridge* bridge = m_vmState->linuxBridge()) {
                connect(bridge, &LinuxBridge::isReadyChanged, this, &DiagnosticsViewModel::vmChanged,
                        Qt::UniqueConnection);
                connect(bridge, &LinuxBridge::isBootingChanged, this, &DiagnosticsViewModel::vmChanged,
                        Qt::UniqueConnection);
            }
            // Emitted even when there is no bridge, so that a badge left from an earlier one
            // becomes empty.
            emit vmChanged();
        };
        connect(m_vmState, &VMState::linuxBridgeChanged, this, followBridge);
        followBridge();
    }
    if (m_costGovernor)
        connect(m_costGovernor, &CostGovernorService::totalsChanged, this, &DiagnosticsViewModel::spendChanged);
}

QString DiagnosticsViewModel::statsLine(const CacheStats& stats)
{
    const qint64 lookups = stats.hits + stats.misses;
    // The cast drops the fraction: 2 hits and 1 miss give 66.67, shown as 66. With no lookups yet
    // the rate is 0, which avoids dividing by zero.
    const qint64 rate = lookups < 1 ? 0 : qint64(double(stats.hits) / double(lookups) * 100.0);
    return u"%1 hits • %2 misses • %3/%4 entries • %5% hit rate"_s.arg(stats.hits)
        .arg(stats.misses)
        .arg(stats.size)
        .arg(stats.capacity)
        .arg(rate);
}

QString DiagnosticsViewModel::cacheStatsText() const
{
    // Without a cache, or until the first refresh has come back, a description stands in for the
    // numbers.
    if (!m_cacheStats)
        return u"Read-only tool results memoized per-turn / TTL"_s;
    return statsLine(*m_cacheStats);
}

void DiagnosticsViewModel::refreshCacheStats()
{
    if (!m_cache)
        return;
    // The cache's lock may be held by a turn's tool calls.
    QtConcurrent::run([cache = m_cache] { return cache->stats(); })
        .then(this, [this](const ToolResultCache::Stats& stats) {
            // The capacity shown is the constant from the header, not a value read from the cache.
            m_cacheStats = CacheStats{stats.hits, stats.misses, stats.size, kShownCapacity};
            emit cacheChanged();
        });
}

void DiagnosticsViewModel::clearCache()
{
    if (!m_cache)
        return;
    // Both calls share one job, so the refresh below starts only after both have finished.
    QtConcurrent::run([cache = m_cache] {
        cache->invalidateAll();
        cache->resetCounters();
    }).then(this, [this] {
        m_cacheClearMessage = u"Cleared."_s;
        emit cacheChanged();
        // The message appears with the signal above; the new counters follow when this second job
        // ends.
        refreshCacheStats();
    });
}

QString DiagnosticsViewModel::vmBadge() const
{
    const LinuxBridge* bridge = m_vmState ? m_vmState->linuxBridge() : nullptr;
    if (!bridge)
        return {};
    if (bridge->isReady())
        return u"Running"_s;
    if (bridge->isBooting())
        return u"Booting"_s;
    return u"Stopped"_s;
}

BudgetDashboardViewModel* DiagnosticsViewModel::budgetDashboard() const
{
    // Tied to the cost governor: without one, a dashboard that was passed in is still withheld.
    return m_costGovernor ? m_budgetDashboard : nullptr;
}

QString DiagnosticsViewModel::monthSpendText() const
{
    return m_costGovernor ? CostGovernor::formatUSD(m_costGovernor->costThisMonth()) : QString();
}

void DiagnosticsViewModel::refreshCrashLog()
{
    // Each request takes a new number and its continuation keeps a copy. If requests 1 and 2
    // overlap, the result of 1 finds the counter at 2 and is dropped, leaving the loading flag for
    // 2 to reset.
    const quint64 generation = ++m_crashLogGeneration;
    m_crashLogLoading = true;
    emit crashLogChanged();
    QtConcurrent::run(m_readCrashLog)
        .then(this, [this, generation](const std::optional<QString>& log) {
            if (generation != m_crashLogGeneration)
                return;
            m_crashLog = log;
            m_crashLogLoading = false;
            emit crashLogChanged();
        });
}

void DiagnosticsViewModel::copyCrashLog() const
{
    if (QClipboard* clipboard = QGuiApplication::clipboard(); clipboard && m_crashLog) {
        clipboard->clear();
        clipboard->setText(*m_crashLog);
    }
}

void DiagnosticsViewModel::clearCrashLogs()
{
    // Makes any read already under way stale, so it cannot bring back a log that is being deleted.
    ++m_crashLogGeneration;
    m_crashLogLoading = true;
    emit crashLogChanged();
    // The new read starts only after the deletion has ended, and it is that read which resets the
    // loading flag.
    QtConcurrent::run([] { CrashHandler::clearCrashLogs(); }).then(this, [this] { refreshCrashLog(); });
}
