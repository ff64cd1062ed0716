/*
 * Tests the view model behind the cache figures and the crash log, above all that asking for
 * either never blocks the calling thread. Two tests hold the data source still with semaphores,
 * ask for a refresh and check that the call came back while the source was still held. Results
 * arrive later through the event loop, so they are awaited with the QTRY macros. The remaining
 * tests cover the text of the figures, the choice of log file and the values shown when a service
 * is absent.
 */
#include "platform/CrashHandler.h"
#include "settingswindow/DiagnosticsViewModel.h"
#include "tools/ToolResultCache.h"
#include "vm/desktop/VMState.h"

#include "SettingsTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QSemaphore>
#include <QThread>
#include <QTest>

#include <atomic>
#include <thread>

using namespace Qt::StringLiterals;

// The Diagnostics tab's own panels: the tool-result cache and the crash
// log, both read off the GUI thread.
class DiagnosticsViewModelTest : public QObject {
    Q_OBJECT

    // How long a stuck cache or folder holds (then lets go, so that a GUI
    // thread that waited for it fails the check rather than hang).
    static constexpr int kStallMs = 120'000;

private slots:
    void statisticsLine_data()
    {
        QTest::addColumn<qint64>("hits");
        QTest::addColumn<qint64>("misses");
        QTest::addColumn<QString>("line");
        // With no lookups the rate would be zero divided by zero, so this case has to give 0% on
        // its own.
        QTest::newRow("nothing yet") << qint64(0) << qint64(0) << u"0 hits • 0 misses • 4/512 entries • 0% hit rate"_s;
        QTest::newRow("a third") << qint64(1) << qint64(2) << u"1 hits • 2 misses • 4/512 entries • 33% hit rate"_s;
        // Two hits in three lookups is 66.67 percent, shown as 66 and not rounded up to 67.
        QTest::newRow("truncated") << qint64(2) << qint64(1) << u"2 hits • 1 misses • 4/512 entries • 66% hit rate"_s;
    }
    void statisticsLine()
    {
        QFETCH(qint64, hits);
        QFETCH(qint64, misses);
        QFETCH(QString, line);
        QCOMPARE(DiagnosticsViewModel::statsLine({hits, misses, 4, 512}), line);
    }

    // A turn holding the cache (here: its clock stuck inside a lookup)
    // must not freeze the window that asks for its figures.
    void cacheStatisticsAreReadOffTheGuiThread()
    {
        // The cache's clock is the way in: while stall is set, a lookup signals stalled and then
        // waits on release in the middle of its work.
        std::atomic<bool> stall = false;
        QSemaphore stalled;
        QSemaphore release;
        ToolResultCache cache([&] {
            if (stall) {
                stalled.release();
                release.tryAcquire(1, kStallMs);
            }
            return std::chrono::steady_clock::now();
        });
        // This entry makes the next lookup a hit, and the files_list lookup after it is a miss.
        // With the hit made later by the turn that gives 2 hits and 1 miss, hence 66%.
        cache.store(u"files_read"_s, {}, ToolResultPayload{u"1"_s, u"text"_s}, ToolCachePolicy::ttl(60));
        QVERIFY(cache.lookup(u"files_read"_s, {}).has_value());
        (void)cache.lookup(u"files_list"_s, {});

        DiagnosticsViewModel diagnostics(&cache, nullptr, nullptr, nullptr, nullptr);
        QCOMPARE(diagnostics.cacheStatsText(), u"Read-only tool results memoized per-turn / TTL"_s);

        stall = true;
        std::atomic<bool> turnEnded = false;
        std::thread turn([&] {
            (void)cache.lookup(u"files_read"_s, {});
            turnEnded = true;
        });
        QVERIFY(stalled.tryAcquire(1, kStallMs));  // the turn holds the cache's lock now

        diagnostics.refreshCacheStats();
        // If the refresh had waited for the lock, it could return only after the clock gave up and
        // the turn went on to finish, so a turn still unfinished shows that it didn't wait.
        QVERIFY2(!turnEnded, "the GUI thread waited for the cache");
        release.release();
        turn.join();
        QTRY_COMPARE(diagnostics.cacheStatsText(), u"2 hits • 1 misses • 1/512 entries • 66% hit rate"_s);

        // Must be off before the cache is used again, or a lookup on this thread could wait in the
        // clock for the full kStallMs.
        stall = false;
        diagnostics.clearCache();
        QTRY_COMPARE(diagnostics.cacheClearMessage(), u"Cleared."_s);
        QTRY_COMPARE(diagnostics.cacheStatsText(), u"0 hits • 0 misses • 0/512 entries • 0% hit rate"_s);
        QVERIFY(!cache.lookup(u"files_read"_s, {}).has_value());
    }

    // A crash-log folder that hangs (a stuck mount) leaves the window alive.
    void theCrashLogIsReadOffTheGuiThread()
    {
        QSemaphore release;
        std::atomic<QThread*> readOn = nullptr;
        std::atomic<bool> readEnded = false;
        DiagnosticsViewModel diagnostics(nullptr, nullptr, nullptr, nullptr, nullptr, [&] {
            // Stands in for reading the folder and notes its thread, which the last check compares
            // with the test's own.
            readOn = QThread::currentThread();
            release.tryAcquire(1, kStallMs);
            readEnded = true;
            return std::optional(u"boom"_s);
        });
        diagnostics.refreshCrashLog();
        QVERIFY2(!readEnded, "the GUI thread waited for the crash log");
        QVERIFY(diagnostics.crashLogLoading());
        QVERIFY(!diagnostics.hasCrashLog());
        release.release();
        QTRY_VERIFY(diagnostics.hasCrashLog());
        QCOMPARE(diagnostics.crashLog(), u"boom"_s);
        QVERIFY(!diagnostics.crashLogLoading());
        QVERIFY(readOn.load() != QThread::currentThread());
    }

    // The newest log by name is shown; clearing leaves none.
    void theNewestCrashLogShowsUntilCleared()
    {
        TestDataFolder data;
        const QString folder = CrashHandler::crashLogFolder();
        // The names carry sortable dates, so March comes after January. By name alone notes.txt
        // would sort last, so it has to be passed over as no crash log.
        QVERIFY(writeBytes(folder + u"/crash_2026-01-01_10-00-00.log"_s, "older"));
        QVERIFY(writeBytes(folder + u"/crash_2026-03-01_10-00-00.log"_s, "newest\nsecond line"));
        QVERIFY(writeBytes(folder + u"/notes.txt"_s, "not a log"));
        DiagnosticsViewModel diagnostics(nullptr, nullptr, nullptr, nullptr, nullptr);
        diagnostics.refreshCrashLog();
        QTRY_VERIFY(diagnostics.hasCrashLog());
        QCOMPARE(diagnostics.crashLog(), u"newest\nsecond line"_s);

        diagnostics.clearCrashLogs();
        QTRY_VERIFY(!diagnostics.crashLogLoading());
        QVERIFY(!diagnostics.hasCrashLog());
        // QDir::isEmpty() counts every ordinary entry, so notes.txt must be gone as well as the
        // two logs.
        QVERIFY(QDir(folder).isEmpty());
    }

    // A VM state alone gives no badge text, and the null services lead to an absent cache and an
    // empty spend text instead of a crash.
    void theVMBadgeNeedsABridge()
    {
        VMState state;
        DiagnosticsViewModel diagnostics(nullptr, &state, nullptr, nullptr, nullptr);
        QCOMPARE(diagnostics.vmBadge(), QString());
        QVERIFY(!diagnostics.hasToolCache());
        QCOMPARE(diagnostics.monthSpendText(), QString());
    }
};

TOVIMBLE_TEST(DiagnosticsViewModelTest)
#include "DiagnosticsViewModelTest.moc"
