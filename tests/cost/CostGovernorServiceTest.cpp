/*
 * Drives a CostGovernorService through recorded calls, clock changes and restarts, and checks both
 * its answers in memory and the files it leaves on disk. Most cases build a GovernorFixture, move
 * its clock through `now`, charge calls with spend() and then call open(), which releases the
 * governor and builds a new one over the same folder. spend() flushes the save before it returns,
 * so a case that needs a save still in flight calls record() itself. Files planted by hand must be
 * complete before open(), because the governor reads them as it starts. The pricing cases replace
 * the fixture's governor with one that holds a network session, since open() passes none.
 */
#include "CostTestSupport.h"

#include "core/JsonFile.h"
#include "core/UuidText.h"

#include "FakeHttpServer.h"
#include "AwaitTask.h"
#include "FullFileSystem.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Names of the copies set aside for files that could not be decoded. They keep the original file
// name in front of the marker, so a caller can tell which file a copy came from.
QStringList undecodableCopies(const QString& folder)
{
    return QDir(folder).entryList({u"*.undecodable-*"_s}, QDir::Files);
}

} // namespace

// The ledger, its totals across days, months and restarts, and the files.
class CostGovernorServiceTest : public QObject {
    Q_OBJECT

private slots:
    // The three amounts add up to 1.5 + 0.25 + 0.5 = 2.25. The call without a conversation counts
    // for the turn, day and month, but leaves the conversation figure on b.
    void recordsAndRebuildsTotalsAtStart()
    {
        GovernorFixture fixture;
        const QUuid a = QUuid::createUuid();
        const QUuid b = QUuid::createUuid();
        fixture.spend(1.5, a);
        fixture.spend(0.25, b);
        fixture.spend(0.5);  // no conversation
        QCOMPARE(fixture.governor->costThisTurn(), 2.25);
        QCOMPARE(fixture.governor->costThisConversation(), 0.25);  // the last one charged
        QCOMPARE(fixture.governor->costToday(), 2.25);
        QCOMPARE(fixture.governor->costThisMonth(), 2.25);

        // After a restart the day and conversation totals come back from disk. The turn total does
        // not: it covers only what this governor has recorded, so it starts at zero.
        fixture.open();
        QCOMPARE(fixture.governor->ledger().size(), 3);
        QCOMPARE(fixture.governor->costToday(), 2.25);
        QCOMPARE(fixture.governor->conversationTotal(a), 1.5);
        QCOMPARE(fixture.governor->costThisTurn(), 0.0);
        // The file is one compact array.
        QFile file(fixture.file(u"cost_ledger.json"_s));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.startsWith("[{") && !bytes.contains('\n'));
    }

    void totalsRollOverByDate_data()
    {
        QTest::addColumn<int>("secondsLater");
        QTest::addColumn<double>("today");
        QTest::addColumn<double>("month");
        // Recorded at 23:59:30 on 31 December.
        QTest::newRow("same day") << 20 << 3.0 << 3.0;
        // From 23:59:30, 20 seconds lead to 23:59:50 on the same date, while 60 seconds lead to
        // 00:00:30 on 1 January, where the day, month and year all change together.
        QTest::newRow("after midnight, new month and year") << 60 << 0.0 << 0.0;
    }
    void totalsRollOverByDate()
    {
        QFETCH(int, secondsLater);
        QFETCH(double, today);
        QFETCH(double, month);
        GovernorFixture fixture;
        // The fixture's clock is local time, and the local date decides the day. With a UTC date,
        // the change in the second row would come at another moment wherever the local zone is not
        // UTC.
        fixture.now = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 30));
        fixture.spend(3.0, QUuid::createUuid());
        fixture.now = fixture.now.addSecs(secondsLater);
        // Nothing is recorded between the clock change and this query, so the totals must notice
        // the new date when asked and not only at the next record().
        QCOMPARE(fixture.governor->costToday(), today);
        QCOMPARE(fixture.governor->costThisMonth(), month);
        // A call after midnight counts for the new day alone.
        fixture.spend(1.0);
        QCOMPARE(fixture.governor->costToday(), today + 1.0);
        QCOMPARE(fixture.governor->costThisMonth(), month + 1.0);
        QCOMPARE(fixture.governor->dailySpend(2).last().cost, today + 1.0);
    }

    // Only the day changes here: the 2.0 from the 13th leaves today's total but stays in the
    // month, giving 0.5 and 2.5.
    void midMonthDayChangeKeepsTheMonth()
    {
        GovernorFixture fixture;
        fixture.now = QDateTime(QDate(2026, 12, 13), QTime(23, 0));
        fixture.spend(2.0);
        fixture.now = QDateTime(QDate(2026, 12, 14), QTime(1, 0));
        fixture.spend(0.5);
        QCOMPARE(fixture.governor->costToday(), 0.5);
        QCOMPARE(fixture.governor->costThisMonth(), 2.5);
        const QList<CostGovernorService::DaySpend> days = fixture.governor->dailySpend(30);
        QCOMPARE(days.size(), 30);
        QCOMPARE(days.last().day, QDate(2026, 12, 14));
        // The list runs from the oldest day to today and includes days without calls. Of 30
        // entries, index 29 is the 14th and index 28 the 13th.
        QCOMPARE(days.at(28).cost, 2.0);
    }

    // Entries dropped from the ledger must live on in the totals file, and an entry found in both
    // files must count once. The cap times 0.001 makes 5.0 dollars, so the cap is 5000 entries and
    // one more call of 1.0 brings the month to 6.0.
    void trimmingKeepsTheTotals()
    {
        GovernorFixture fixture;
        const QUuid conversation = QUuid::createUuid();
        // The governor made by the fixture's constructor is still alive here but has recorded
        // nothing, so its release in open() does not overwrite the planted ledger.
        fixture.writeLedger(CostGovernorService::kLedgerCap, 0.001, conversation);
        // The kept ledger as it stood before the trim, for the kill below.
        QFile::copy(fixture.file(u"cost_ledger.json"_s), fixture.file(u"before-trim.json"_s));
        fixture.open();
        const CostLedgerEntry first = fixture.governor->ledger().first();
        fixture.spend(1.0, conversation);
        QCOMPARE(fixture.governor->ledger().size(), CostGovernorService::kLedgerCap);
        // The oldest entry is the one that makes room for the new call.
        QVERIFY(fixture.governor->ledger().first().id != first.id);
        const double month = fixture.governor->costThisMonth();
        const double spent = fixture.governor->conversationTotal(conversation);
        // Thousands of additions of 0.001 gather rounding error, so the sums are compared within a
        // tolerance instead of exactly.
        QVERIFY(qAbs(month - 6.0) < 1e-9);

        fixture.open();
        QCOMPARE(fixture.governor->ledger().size(), CostGovernorService::kLedgerCap);
        // The ledger now holds 4999 old calls and the new one, 5.999 dollars in all. The missing
        // 0.001 has to come from the saved totals, for the month, the day and the conversation
        // alike.
        QVERIFY(qAbs(fixture.governor->costThisMonth() - month) < 1e-9);
        QVERIFY(qAbs(fixture.governor->costToday() - month) < 1e-9);
        QVERIFY(qAbs(fixture.governor->conversationTotal(conversation) - spent) < 1e-9);

        // Killed after the totals were saved but before the trimmed ledger:
        // the first entry is in both files and counts once.
        QFile::remove(fixture.file(u"cost_ledger.json"_s));
        QFile::copy(fixture.file(u"before-trim.json"_s), fixture.file(u"cost_ledger.json"_s));
        fixture.open();
        // The restored ledger has 5000 old entries, but the first is already part of the saved
        // totals and is dropped on reading. That leaves 4999 entries and a month of 5.0, where
        // counting it twice would give 5.001.
        QCOMPARE(fixture.governor->ledger().size(), CostGovernorService::kLedgerCap - 1);
        QVERIFY(qAbs(fixture.governor->costThisMonth() - (month - 1.0)) < 1e-9);  // the unsaved call is lost, nothing doubled
    }

    // record() is called directly, without the flush in spend(), so that saves are still
    // outstanding when the checks run. Totals must be right at once, while the ledger is brought
    // back to its cap only as saves land.
    void savesRunOnTheWorkerAndTrimWhenTheyLand()
    {
        GovernorFixture fixture;
        const QUuid conversation = QUuid::createUuid();
        fixture.writeLedger(CostGovernorService::kLedgerCap, 0.001, conversation);
        fixture.open();
        CostLedgerEntry entry;
        entry.conversationID = conversation;
        entry.provider = u"openAI"_s;
        entry.model = u"gpt-4o"_s;
        for (int i = 0; i < 40; ++i) {
            entry.costUSD = 0.5;
            fixture.governor->record(entry);  // returns before the file is written
        }
        QVERIFY(fixture.governor->hasUnsavedLedger());
        // 5000 calls of 0.001 make 5.0, and the 40 new ones add 40 x 0.5 = 20.0.
        QCOMPARE(fixture.governor->costThisMonth(), 5.0 + 20.0);  // totals follow at once
        // QTRY_VERIFY keeps the event loop running while it waits, so the end of a save can be
        // reported back to the governor. A plain QVERIFY would look once and fail.
        QTRY_VERIFY(!fixture.governor->hasUnsavedLedger());
        QCOMPARE(fixture.governor->ledger().size(), CostGovernorService::kLedgerCap);
        QCOMPARE(fixture.governor->ledger().last().costUSD, 0.5);

        fixture.open();
        QCOMPARE(fixture.governor->ledger().size(), CostGovernorService::kLedgerCap);
        QVERIFY(qAbs(fixture.governor->conversationTotal(conversation) - 25.0) < 1e-9);

        // Released with a save still to do: the release writes it.
        fixture.governor->record(entry);
        fixture.governor->record(entry);
        // open() releases the old governor before it builds the next, so the pending save is on
        // disk when the new one reads. The two calls of 0.5 raise 25.0 to 26.0; a dropped save
        // would show as 25.0.
        fixture.open();
        QVERIFY(qAbs(fixture.governor->conversationTotal(conversation) - 26.0) < 1e-9);
    }

    // A file that cannot be decoded must not be lost when the governor later writes its own data
    // under the same name. Each row plants one such file: text cut off in mid-value, an entry with
    // tokens but no cost, a day key that is not a date, and a pricing table without its update
    // time.
    void undecodableFilesAreCopiedBeforeTheFirstSave_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("ledger not JSON") << u"cost_ledger.json"_s << "[{\"id\": tr"_ba;
        QTest::newRow("ledger entry without cost") << u"cost_ledger.json"_s
                                                   << R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","timestamp":"2026-12-01T00:00:00Z","provider":"a","model":"b","inputTokens":1,"outputTokens":1,"cacheReadTokens":0,"cacheCreationTokens":0}])"_ba;
        QTest::newRow("totals") << u"cost_totals.json"_s << R"({"days":{"nope":1},"conversations":{}})"_ba;
        QTest::newRow("pricing override") << u"pricing.json"_s << R"({"version":1,"models":[]})"_ba;
    }
    void undecodableFilesAreCopiedBeforeTheFirstSave()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        GovernorFixture fixture;
        fixture.governor.reset();
        {
            // The inner block closes the file when it ends, which puts the buffered content on
            // disk before open() reads it.
            QFile file(fixture.file(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        fixture.open();
        QVERIFY(fixture.governor->ledger().isEmpty());
        // Starting up only reads. The copy is made when a save is about to replace the bad file,
        // so each kind of file below needs the action that saves it.
        QVERIFY(undecodableCopies(fixture.folder.path()).isEmpty());  // nothing written yet
        if (name == u"cost_totals.json"_s) {
            // The trim is what saves the totals.
            fixture.governor.reset();
            // The ledger is filled to its cap, so the one call after the restart pushes it over
            // and forces a trim. The calls cost nothing because only the trim matters here.
            fixture.writeLedger(CostGovernorService::kLedgerCap, 0.0, QUuid::createUuid());
            fixture.open();
            fixture.spend(0.0);
        } else if (name == u"pricing.json"_s) {
            QVERIFY(fixture.governor->applyPricing(PricingTable::builtIn()));
        } else {
            fixture.spend(0.1);
        }
        const QStringList copies = undecodableCopies(fixture.folder.path());
        QCOMPARE(copies.size(), 1);
        QVERIFY(copies.first().startsWith(name));
        QFile copy(fixture.file(copies.first()));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // The copy must hold the original bytes unchanged, so that its content can still be
        // recovered by hand.
        QCOMPARE(copy.readAll(), content);
        // Once copied, later saves overwrite freely.
        fixture.spend(0.1);
        QCOMPARE(undecodableCopies(fixture.folder.path()).size(), 1);
    }

    // When the disk is full, the call stays in memory, the failure is logged once and the previous
    // file keeps its bytes. The disk is declared before the fixture so that it outlives the
    // governor that writes to it.
    void aFailedSaveKeepsTheOldFileAndTheTotals()
    {
        FullFileSystem disk;
        GovernorFixture fixture;
        // open() would use the fixture's own folder, so the governor is built by hand on the small
        // disk and needs its clock set again.
        fixture.governor = std::make_unique<CostGovernorService>(&fixture.settings.store, disk.path(), nullptr);
        fixture.governor->setClock([&] { return fixture.now; });
        fixture.spend(1.0);
        QFile saved(QDir(disk.path()).filePath(u"cost_ledger.json"_s));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray before = saved.readAll();
        saved.close();
        QString error;
        QVERIFY2(disk.fill(&error), qPrintable(error));
        // Capturing starts after the disk is full, so the count covers just the save that fails.
        LogCapture log;
        fixture.spend(2.0);
        disk.release();
        QCOMPARE(log.count(u"com.tovimble.app.storage"_s, u"CostGovernor: failed to save ledger:"_s), 1);
        QCOMPARE(fixture.governor->costToday(), 3.0);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), before);
        saved.close();
        // The next save writes what memory holds.
        fixture.spend(0.5);
        // The new governor is constructed before the assignment destroys the old one, the reverse
        // of open(). This works because spend() has already flushed, so the file holds all three
        // calls, including the 2.0 whose own save failed.
        fixture.governor = std::make_unique<CostGovernorService>(&fixture.settings.store, disk.path(), nullptr);
        fixture.governor->setClock([&] { return fixture.now; });
        QCOMPARE(fixture.governor->ledger().size(), 3);
    }

    // Two entries of -5.0 stay in the ledger but add nothing. Summing them as they stand would
    // give -10.0 and so make room under a budget.
    void negativeAmountsInTheFileCountAsNothing()
    {
        GovernorFixture fixture;
        fixture.governor.reset();
        fixture.writeLedger(2, -5.0, QUuid::createUuid());
        fixture.open();
        QCOMPARE(fixture.governor->ledger().size(), 2);
        QCOMPARE(fixture.governor->costToday(), 0.0);
    }

    void aSaveCutShortByAKillLeavesNoTrace()
    {
        GovernorFixture fixture;
        fixture.spend(1.0);
        fixture.governor.reset();
        // What an atomic save killed half-way leaves beside the ledger.
        const QString leftover = fixture.file(u"cost_ledger.json.XyZabc"_s);
        QFile half(leftover);
        QVERIFY(half.open(QIODevice::WriteOnly));
        half.write("[{\"id\":");
        // The bytes must reach the disk before the time is set, since a buffered write on close
        // would move the modification time back to the present. The age is taken from the real
        // clock, because file times do not follow the fixture's `now`.
        half.flush();
        half.setFileTime(QDateTime::currentDateTime().addSecs(-120), QFileDevice::FileModificationTime);
        half.close();
        fixture.open();
        QVERIFY(!QFile::exists(leftover));
        QCOMPARE(fixture.governor->costToday(), 1.0);
    }

    // The four calls differ in month, conversation, provider and hour, so each query has something
    // to leave out as well as something to add up.
    void queriesOverTheKeptEntries()
    {
        GovernorFixture fixture;
        const QUuid a = QUuid::createUuid();
        const QUuid b = QUuid::createUuid();
        fixture.now = QDateTime(QDate(2026, 11, 30), QTime(10, 0));
        fixture.spend(9.0, a, u"anthropic"_s, u"claude-opus-4"_s);  // last month
        fixture.now = QDateTime(QDate(2026, 12, 13), QTime(10, 15));
        fixture.spend(1.0, a, u"openAI"_s, u"gpt-4o"_s);
        fixture.spend(2.0, b, u"anthropic"_s, u"claude-sonnet-4"_s);
        fixture.now = fixture.now.addSecs(3600);
        fixture.spend(0.5, std::nullopt, u"openAI"_s, u"gpt-4o-mini"_s);

        const QDateTime since = fixture.governor->monthStart();
        QCOMPARE(since, QDate(2026, 12, 1).startOfDay());
        // The November call of 9.0 is out of range. That leaves anthropic with 2.0 and openAI with
        // 1.0 + 0.5 = 1.5, the largest first.
        const QList<CostGovernorService::Spend> providers = fixture.governor->spendByProvider(since);
        QCOMPARE(providers.size(), 2);
        QCOMPARE(providers.at(0).label, u"anthropic"_s);
        QCOMPARE(providers.at(0).cost, 2.0);
        QCOMPARE(providers.at(1).cost, 1.5);
        // Without a start time the whole ledger counts, so the 9.0 from November puts its model in
        // front.
        QCOMPARE(fixture.governor->spendByModel(std::nullopt).first().label, u"claude-opus-4"_s);
        const auto top = fixture.governor->topConversations(since, 20);
        // The 0.5 call has no conversation and gets no row of its own. Conversation a shows one
        // call because its November call is before `since`; without that limit its cost is 9.0 +
        // 1.0 = 10.0.
        QCOMPARE(top.size(), 2);
        QCOMPARE(top.at(0).conversationID, b);
        QCOMPARE(top.at(1).calls, 1);
        QCOMPARE(fixture.governor->topConversations(std::nullopt, 1).first().cost, 10.0);
        QVERIFY(fixture.governor->topConversations(since, 0).isEmpty());

        // An entry exactly at the start of the interval is inside it.
        const QDateTime first = fixture.governor->ledger().at(1).timestamp;
        const auto hours = fixture.governor->hourlyTokens(first, fixture.now);
        // The two calls at 10:15 share the hour starting at 10:00, with 2 x 100 input tokens, and
        // the call at 11:15 falls in the next. Starting one second later drops both earlier calls,
        // and their hour is then not listed at all.
        QCOMPARE(hours.size(), 2);
        QCOMPARE(hours.first().hour, QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
        QCOMPARE(hours.first().inputTokens, 200);
        QCOMPARE(fixture.governor->hourlyTokens(first.addSecs(1), fixture.now).size(), 1);
    }

    void pricingOverrideAndReload_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<QString>("message");
        QJsonArray rows;
        // 30 rows differ from the 26 of the built-in table, so the row count alone shows which
        // table is in use.
        for (int i = 0; i < 30; ++i) {
            rows.append(QJsonObject{{u"provider"_s, u"custom"_s}, {u"model"_s, u"m%1"_s.arg(i)},
                                    {u"inputPerMTok"_s, 1}, {u"outputPerMTok"_s, 2}});
        }
        const QByteArray table = QJsonDocument(QJsonObject{{u"version"_s, 7},
                                                           {u"updatedAt"_s, u"2026-06-01T00:00:00Z"_s},
                                                           {u"models"_s, rows}})
                                     .toJson();
        QTest::newRow("valid table") << 200 << table << true << u"Pricing reloaded — 30 models."_s;
        // The body is a valid table on purpose: the HTTP status alone must be enough to refuse it.
        QTest::newRow("not found") << 404 << table << false << u"Pricing not reloaded: the server answered HTTP 404."_s;
        QTest::newRow("malformed") << 200 << "{\"version\":"_ba << false
                                   << u"Pricing not reloaded: the answer is not a pricing table"_s;
        QTest::newRow("no rows") << 200 << R"({"version":1,"updatedAt":"2026-06-01T00:00:00Z","models":[]})"_ba
                                 << false << u"Pricing not reloaded: the table holds no models."_s;
    }
    // A refused answer must change neither the table in use nor the one read at the next start. An
    // accepted one has to survive the restart through its file, which the lookup of custom/m3
    // confirms.
    void pricingOverrideAndReload()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, applied);
        QFETCH(QString, message);
        GovernorFixture fixture;
        QNetworkAccessManager session;
        FakeHttpServer server;
        fixture.governor = std::make_unique<CostGovernorService>(&fixture.settings.store, fixture.folder.path(), &session);
        server.enqueue(FakeHttpServer::Response::text(status, body, "application/json"));
        const PricingReloadResult result =
            awaitTask(fixture.governor->reloadPricing(QUrl(server.baseURL() + u"/pricing.json"_s)));
        QCOMPARE(result.ok, applied);
        // Only the start of the message is compared, since the malformed row expects text that may
        // go on with the reason.
        QVERIFY2(result.message.startsWith(message), qPrintable(result.message));
        QCOMPARE(fixture.governor->pricingTable().models.size(), applied ? 30 : 26);
        // What was applied is what the next start reads.
        fixture.open();
        QCOMPARE(fixture.governor->pricingTable().models.size(), applied ? 30 : 26);
        QCOMPARE(fixture.governor->pricing(u"custom"_s, u"m3"_s).has_value(), applied);
    }

    // No server is started here, so the request fails before there is any HTTP status. The caller
    // gets a result with a message, and the log gets one line.
    void unreachableAddressSaysWhy()
    {
        GovernorFixture fixture;
        QNetworkAccessManager session;
        fixture.governor = std::make_unique<CostGovernorService>(&fixture.settings.store, fixture.folder.path(), &session);
        LogCapture log;
        const PricingReloadResult result =
            awaitTask(fixture.governor->reloadPricing(QUrl(u"http://127.0.0.1:1/pricing.json"_s)));
        QVERIFY(!result.ok);
        QVERIFY(result.message.startsWith(u"Pricing not reloaded: "_s));
        QCOMPARE(log.count(u"com.tovimble.app.storage"_s, u"CostGovernor: remote pricing fetch failed:"_s), 1);
    }

    // This file decodes, but a table without rows could price nothing, so the built-in table stays
    // in use.
    void anOverrideFileWithoutRowsKeepsTheBuiltInTable()
    {
        GovernorFixture fixture;
        QVERIFY(writeJsonFile(fixture.file(u"pricing.json"_s),
                              QJsonObject{{u"version"_s, 3}, {u"updatedAt"_s, u"2026-01-01T00:00:00Z"_s},
                                          {u"models"_s, QJsonArray()}}));
        fixture.open();
        QCOMPARE(fixture.governor->pricingTable(), PricingTable::builtIn());
    }
};

// The class is declared in a .cpp file, so the moc output has to be included at the end of the
// same file for its Q_OBJECT parts to be compiled in.
TOVIMBLE_TEST(CostGovernorServiceTest)
#include "CostGovernorServiceTest.moc"
