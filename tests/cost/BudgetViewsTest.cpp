/*
 * Drives the cost views through their QML items and compares what they show with the ledger, the
 * caps and the settings. Spending is recorded in the fixture's governor; the view models pick it
 * up and the loaded view is read by item name. Input goes the other way: typed caps reach the
 * settings store, and the banner's buttons answer the governor's pause. A model is created before
 * its view, so the view is destroyed first and its bindings do not outlive the model.
 */
#include "CostTestSupport.h"

#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "cost/views/BudgetDashboardViewModel.h"
#include "cost/views/BudgetPauseBannerViewModel.h"
#include "cost/views/CostRowsModel.h"
#include "cost/views/StreamingMetricsViewModel.h"
#include "core/Color.h"

#include "FakeHttpServer.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QAbstractItemModelTester>
#include <QNetworkAccessManager>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// One of the cost views, loaded offscreen with its model.
struct View : QuickViewFixture {
    // The property is the name under which the QML file expects its model. The view gets a plain
    // pointer, so the caller keeps the model alive.
    View(const char* file, const char* property, QObject* model)
        : QuickViewFixture(QString::fromLatin1(file), {{QString::fromLatin1(property), QVariant::fromValue(model)}})
    {
    }
};

// A row with an empty detail, whose amount text is formatted from the amount, so that two rows
// differ only where a test makes them differ.
CostRowsModel::Row row(const QString& label, double amount)
{
    return {label, QString(), amount, CostGovernor::formatUSD(amount), 0, 0};
}

} // namespace

// The dashboard, the pause banner and the metrics strip, driven as a
// person would.
class BudgetViewsTest : public QObject {
    Q_OBJECT

private slots:
    void rowsChangeOneByOne()
    {
        CostRowsModel model;
        // Checks the model's consistency at each of its signals, and in this mode reports a breach
        // as a test failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        // Both rows arrive in one insertion. The next call changes b and inserts c, the last one
        // removes b and c together: two insertions, one change and one removal in total.
        model.setRows({row(u"a"_s, 1), row(u"b"_s, 2)});
        model.setRows({row(u"a"_s, 1), row(u"b"_s, 3), row(u"c"_s, 4)});
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().value<QModelIndex>().row(), 1);
        model.setRows({row(u"a"_s, 1)});
        QCOMPARE(inserted.size(), 2);
        QCOMPARE(removed.size(), 1);
        // A reset would make a view drop its delegates and its scroll position, so updates have to
        // go through the finer signals.
        QCOMPARE(reset.size(), 0);
        QCOMPARE(model.data(model.index(0), CostRowsModel::AmountTextRole).toString(), u"$1.00"_s);
    }

    void dashboardFollowsTheLedgerAndEditsTheCaps()
    {
        GovernorFixture fixture;
        BudgetDashboardViewModel model(fixture.governor.get(), &fixture.settings.store);
        QAbstractItemModelTester providers(model.providerSpend(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester conversations(model.topConversations(),
                                               QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Loaded before anything is spent, so that the empty states show first and the later
        // values must arrive through change signals.
        View dashboard("BudgetDashboardView.qml", "viewModel", &model);
        QVERIFY(dashboard.root);
        QCOMPARE(dashboard.text("monthTotal"), u"$0"_s);
        QCOMPARE(dashboard.text("turnTotal"), u"$0"_s);
        QVERIFY(dashboard.visible("dailyEmpty") && dashboard.visible("tokenEmpty"));
        QVERIFY(dashboard.visible("providerEmpty") && dashboard.visible("modelEmpty"));
        QVERIFY(dashboard.visible("conversationsEmpty"));
        // The text goes on with the date of the price table, so the comparison stops after 22
        // characters.
        QCOMPARE(dashboard.text("pricingStatus").left(22), u"Loaded 26 models · v1 "_s);

        const QUuid conversation = QUuid::createUuid();
        // Two ways to have no title: this conversation has a blank one, which becomes
        // "(untitled)", while the other is unknown and gets a label ending in an ellipsis.
        model.setTitleLookup([&](const QUuid& id) -> std::optional<QString> {
            if (id == conversation)
                return u"  "_s;
            return std::nullopt;
        });
        fixture.spend(0.5, conversation, u"anthropic"_s, u"claude-sonnet-4"_s);
        fixture.spend(0.0042, QUuid::createUuid(), u"custom"_s, u"mine"_s);
        // 0.5 + 0.0042 = 0.5042, shown with three decimals because it is under a dollar.
        QCOMPARE(dashboard.text("monthTotal"), u"$0.504"_s);
        QVERIFY(dashboard.visible("dailyChart") && dashboard.visible("providerChart"));
        QVERIFY(!dashboard.visible("conversationsEmpty"));
        // Rows are sorted by amount, largest first, so 0.5 comes before 0.0042.
        QCOMPARE(model.providerSpend()->rows().first().label, u"anthropic"_s);
        QCOMPARE(model.topConversations()->rows().first().label, u"(untitled)"_s);
        QCOMPARE(model.topConversations()->rows().first().detail, u"1 calls"_s);
        QVERIFY(model.topConversations()->rows().last().label.endsWith(u"…"_s));
        QVERIFY(dashboard.visible("tokenChart"));

        // Caps go to the settings record; a text that is no amount is refused.
        dashboard.type("dailyCap", u"2.5"_s);
        QCOMPARE(fixture.settings.store.settings().dailyBudgetUSD, 2.5);
        // The store must keep 2.5 and the field must go back to it, or the page would show a cap
        // that is not in force.
        dashboard.type("dailyCap", u"-1"_s);
        QCOMPARE(fixture.settings.store.settings().dailyBudgetUSD, 2.5);
        QCOMPARE(dashboard.text("dailyCap"), u"2.5"_s);
        // Refused as well, so the monthly cap stays at 0, which means none.
        dashboard.type("monthlyCap", u"1.23456"_s);
        QCOMPARE(fixture.settings.store.settings().monthlyBudgetUSD, 0.0);
        // Zero is a valid entry: it is how a cap is switched off.
        dashboard.type("dailyCap", u"0"_s);
        QCOMPARE(fixture.settings.store.settings().dailyBudgetUSD, 0.0);
        // Index 2 stands for block. Setting the property has to reach the settings just as a
        // choice by hand does.
        dashboard.item("onExceedPicker")->setProperty("currentIndex", 2);
        QVERIFY(fixture.settings.store.settings().onBudgetExceeded == BudgetExceededAction::block);
        QCOMPARE(dashboard.text("onExceedDescription"), u"Refuse the request before it goes to the model."_s);
    }

    void breakdownsShowThisMonthsLargest()
    {
        GovernorFixture fixture;
        BudgetDashboardViewModel model(fixture.governor.get(), &fixture.settings.store);
        QAbstractItemModelTester models(model.modelSpend(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester days(model.dailySpend(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const QDateTime today = fixture.now;
        // The old call must fall outside the month's breakdowns but inside the daily chart, which
        // covers 30 days whatever the month.
        fixture.now = today.addDays(-20);  // last month, within 30 days
        fixture.spend(100.0, QUuid::createUuid(), u"openAI"_s, u"old-model"_s);
        fixture.now = today;
        // Amounts 1 to 25, each in a conversation of its own, spread over 12 model names: more of
        // both than the lists show.
        for (int i = 0; i < 25; ++i)
            fixture.spend(1.0 + i, QUuid::createUuid(), u"openAI"_s, u"model-%1"_s.arg(i % 12));
        // 12 models are cut to 10 and 25 conversations to 20. The old conversation's 100.0 would
        // head the list if last month were counted.
        QCOMPARE(model.modelSpend()->count(), 10);
        QCOMPARE(model.topConversations()->count(), 20);
        QCOMPARE(model.topConversations()->rows().first().amount, 25.0);
        QCOMPARE(model.providerSpend()->rows().first().amount, 325.0);  // the month's 25 calls only
        QCOMPARE(model.dailySpend()->count(), 30);
        // Oldest day first, so today is row 29 and the day 20 days ago is row 9.
        QCOMPARE(model.dailySpend()->rows().at(9).amount, 100.0);
        // Today's 325 is the largest of the 30 days and so fills its bar completely.
        QCOMPARE(model.dailySpend()->rows().last().fraction, 1.0);
        QCOMPARE(model.pricingStatus(), u"Loaded 26 models · v1 · updated "_s
                                            + QLocale().toString(QDate(2025, 1, 12), u"MMM d, yyyy"_s));
    }

    void unpricedCallsAreNamedOnTheDashboard()
    {
        GovernorFixture fixture;
        BudgetDashboardViewModel model(fixture.governor.get(), &fixture.settings.store);
        QVERIFY(model.unpricedNote().isEmpty());
        CostLedgerEntry entry;
        entry.provider = u"custom"_s;
        entry.model = u"mine"_s;
        // A model without a price still gets an amount, with priced set to false. At the note's
        // rates, 1000 tokens in and 1000 out make 0.003 + 0.015 = $0.018.
        const CallCost cost = fixture.governor->callCost(entry.provider, entry.model, 1000, 1000, 0, 0);
        entry.costUSD = cost.usd;
        // The flag goes into the ledger with the entry, since the amount alone does not tell an
        // assumed price from a real one.
        entry.unpriced = !cost.priced;
        fixture.governor->record(entry);
        QCOMPARE(model.unpricedNote(), u"1 call this month used a model without a price; it is counted at $3.00 input "
                                        "and $15.00 output per million tokens towards the caps."_s);
    }

    void pricingReloadSaysWhatHappened_data()
    {
        QTest::addColumn<QString>("address");  // "server" for the fake server
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // Status 0 because no reply is expected to be used: the address is turned down before a
        // request is made.
        QTest::newRow("not an address") << u"  not a url "_s << 0 << u"Invalid URL"_s;
        QTest::newRow("not found") << u"server"_s << 404 << u"Pricing not reloaded: the server answered HTTP 404."_s;
        QTest::newRow("a table") << u"server"_s << 200 << u"Pricing reloaded — 1 models."_s;
    }
    void pricingReloadSaysWhatHappened()
    {
        QFETCH(QString, address);
        QFETCH(int, status);
        QFETCH(QString, message);
        GovernorFixture fixture;
        QNetworkAccessManager session;
        FakeHttpServer server;
        // The governor is replaced by one with a network session. This has to come before the view
        // model is built, as that takes the plain pointer and would be left with the destroyed
        // one.
        fixture.governor = std::make_unique<CostGovernorService>(&fixture.settings.store, fixture.folder.path(), &session);
        BudgetDashboardViewModel model(fixture.governor.get(), &fixture.settings.store);
        View dashboard("BudgetDashboardView.qml", "viewModel", &model);
        QVERIFY(!dashboard.enabled("refreshButton"));
        // Blanks alone count as no address, so the button stays disabled.
        model.setPricingURLText(u" \t "_s);
        QVERIFY(!dashboard.enabled("refreshButton"));
        // The space and the tab around the server's address must be trimmed before the request.
        model.setPricingURLText(address == u"server"_s ? u" "_s + server.baseURL() + u"/pricing.json\t"_s : address);
        QVERIFY(dashboard.enabled("refreshButton"));
        server.enqueue(FakeHttpServer::Response::text(
            status,
            R"({"version":2,"updatedAt":"2026-06-01T00:00:00Z","models":[{"provider":"custom","model":"m","inputPerMTok":1,"outputPerMTok":2}]})",
            "application/json"));
        QSignalSpy finished(&model, &BudgetDashboardViewModel::pricingRefreshed);
        dashboard.click("refreshButton");
        // An invalid address can be answered during the click itself. wait() looks only for a
        // further signal and would then run into its timeout, so the spy is asked first.
        if (finished.isEmpty())
            QVERIFY(finished.wait(5000));
        QCOMPARE(dashboard.text("refreshMessage"), message);
        // The new table's version may show after a 200 alone; after a failure the status must not
        // claim it.
        QCOMPARE(dashboard.text("pricingStatus").startsWith(u"Loaded 1 models · v2"_s), status == 200);
        QVERIFY(dashboard.enabled("refreshButton"));

        // Opened again: nothing of this visit is left.
        model.setSelectedRange(u"24h"_s);
        model.resetViewState();
        QVERIFY(model.pricingURLText().isEmpty() && model.lastRefreshMessage().isEmpty());
        QCOMPARE(model.selectedRange(), u"7d"_s);
        QVERIFY(!dashboard.visible("refreshMessage"));
    }

    void pauseBannerAnswersThePause()
    {
        GovernorFixture fixture;
        BudgetPauseBannerViewModel model(fixture.governor.get());
        View banner("BudgetPauseBanner.qml", "viewModel", &model);
        QVERIFY(banner.root);
        QVERIFY(!banner.root->isVisible());
        // Hidden and without height, so the banner takes no room in the layout around it.
        QCOMPARE(banner.root->height(), 0.0);

        const QUuid conversation = QUuid::createUuid();
        // Tells the banner whether a run belongs to the paused conversation, which decides the
        // last sentence of its detail text.
        model.setRunCheck([conversation](const QUuid& id) { return id == conversation; });
        fixture.caps(0, 0, 10.0, BudgetExceededAction::pause);
        fixture.spend(12.5, conversation);
        // The check is what raises the pause; spending past the cap does not do so by itself.
        QCOMPARE(fixture.governor->checkBudget(conversation).kind, BudgetDecision::Kind::pause);
        QVERIFY(banner.root->isVisible());
        QCOMPARE(banner.text("bannerTitle"), u"Budget cap hit"_s);
        QCOMPARE(banner.text("bannerDetail"),
                 u"This Month spend $12.50 of $10.00 cap. The autonomous loop is paused."_s);

        QSignalSpy resumed(&model, &BudgetPauseBannerViewModel::resumeRequested);
        banner.click("resumeButton");
        // The first click has already cleared the pause. A second request would resume the same
        // run twice.
        banner.click("resumeButton");  // answered already
        QCOMPARE(resumed.size(), 1);
        QCOMPARE(resumed.first().first().value<QUuid>(), conversation);
        QVERIFY(!banner.root->isVisible());
        // Resuming also granted leave for this cap, hence a warning although 12.50 is still over
        // 10.00.
        QCOMPARE(fixture.governor->checkBudget(conversation).kind, BudgetDecision::Kind::warn);

        // Stop ends a pause without leave to go on.
        const QUuid other = QUuid::createUuid();
        // This conversation has spent nothing, but the monthly total applies to it too, and the
        // leave given above belongs to the first one. No run is going on here, so the text speaks
        // of a message.
        QCOMPARE(fixture.governor->checkBudget(other).kind, BudgetDecision::Kind::pause);
        QCOMPARE(banner.text("bannerDetail"), u"This Month spend $12.50 of $10.00 cap. Your message was not sent."_s);
        QSignalSpy stopped(&model, &BudgetPauseBannerViewModel::stopRequested);
        banner.click("stopButton");
        QCOMPARE(stopped.size(), 1);
        QVERIFY(!banner.root->isVisible());
        // A warning here would mean that Stop had granted leave.
        QCOMPARE(fixture.governor->checkBudget(other).kind, BudgetDecision::Kind::pause);
    }

    void metricsStripShowsTokensPerSecond()
    {
        GovernorFixture fixture;
        StreamingMetricsViewModel model(fixture.governor.get());
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // A fixed clock makes the elapsed time exact: 2.5 s however slowly the test runs.
        model.setClock([&] { return now; });
        View strip("StreamingMetricsStrip.qml", "viewModel", &model);
        StreamingMetrics metrics;
        metrics.startTime = now.addMSecs(-2500);
        model.setMetrics(metrics);
        // Before the first token: the elapsed time alone.
        QVERIFY(!strip.visible("speed") && !strip.visible("chunks") && !strip.visible("turnCost"));
        QCOMPARE(strip.text("elapsed"), u"2.5s"_s);

        // 42 chunks of 168 characters in 2 s: about 42 tokens, 21 a second.
        metrics.firstTokenTime = now.addSecs(-2);
        metrics.outputChunksSoFar = 42;
        metrics.outputCharactersSoFar = 168;
        model.setMetrics(metrics);
        QCOMPARE(strip.text("speed"), u"21.0 tok/s"_s);
        QCOMPARE(strip.text("chunks"), u"~42 chunks"_s);
        // Ten long chunks are many tokens, not ten.
        metrics.outputChunksSoFar = 10;
        // Tokens are estimated at four characters each: 4000 / 4 = 1000 in 2 s gives 500.0,
        // whatever the number of chunks.
        metrics.outputCharactersSoFar = 4000;
        model.setMetrics(metrics);
        QCOMPARE(strip.text("speed"), u"500.0 tok/s"_s);

        // The costs come from the governor, so they must appear without new metrics being set.
        fixture.spend(0.25, QUuid::createUuid());
        QCOMPARE(strip.text("turnCost"), u"$0.250 turn"_s);
        QCOMPARE(strip.text("chatCost"), u"$0.250 chat"_s);
    }

    // A stream sends its metrics after every chunk; the strip shows the
    // latest in a few updates instead of redrawing for each chunk, and
    // goes when the reply is done.
    void metricsStripTakesAStreamsChunksInFewUpdates()
    {
        TestSettings settings;
        AssistantToolRouter router(&settings.store);
        QNetworkAccessManager session;
        AssistantService service(settings.store, router, session, nullptr, settings.keyring);
        // Without a governor the strip has no costs to show but must still follow a stream.
        StreamingMetricsViewModel model(nullptr);
        model.attach(&service);
        View strip("StreamingMetricsStrip.qml", "viewModel", &model);
        const QUuid reply = QUuid::createUuid();
        // The service's signals are emitted by hand, in the order of a real reply: started,
        // metrics, done. No request is sent.
        emit service.streamingEvent(StreamingEvent::started(reply));
        QVERIFY(model.isActive());

        // Created after the start event, so that its change is not counted among those of the
        // chunks.
        QSignalSpy changes(&model, &StreamingMetricsViewModel::changed);
        StreamingMetrics metrics;
        metrics.startTime = QDateTime::currentDateTimeUtc();
        metrics.firstTokenTime = metrics.startTime;
        // The loop never returns to the event loop, so a delayed update cannot run in between, and
        // the 200 events may cause two changes at most.
        for (int chunk = 1; chunk <= 200; ++chunk) {
            metrics.outputChunksSoFar = chunk;
            metrics.outputCharactersSoFar = 4 * chunk;
            emit service.streamingEvent(StreamingEvent::metricsUpdate(metrics));
        }
        QVERIFY2(changes.count() <= 2, qPrintable(QString::number(changes.count())));
        // Now the event loop runs and the held-back update arrives. It has to carry the last
        // chunk's numbers: dropping updates is allowed, losing the final one is not.
        QTRY_COMPARE(strip.text("chunks"), u"~200 chunks"_s);

        emit service.streamingEvent(StreamingEvent::done(reply));
        QVERIFY(!model.isActive());
    }

    void askRateColours_data()
    {
        QTest::addColumn<int>("scored");
        QTest::addColumn<int>("asked");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        const QString gold = Color::initHex(QString::fromLatin1(Color::accentGoldHex)).name();
        // Under three scored turns a percentage would say little, so the text stays empty and the
        // colour green.
        QTest::newRow("too few turns") << 2 << 0 << QString() << QColor(u"green"_s).name();
        QTest::newRow("none asked") << 3 << 0 << u"0% ask"_s << QColor(u"green"_s).name();
        // 79 of 1000 is 7.9%, which is shown as 8% and stays green: the colour follows the exact
        // rate, not the rounded text.
        QTest::newRow("just under 8") << 1000 << 79 << u"8% ask"_s << QColor(u"green"_s).name();
        // 2 of 25 is exactly 8% and 3 of 25 exactly 12%. Both limits belong to the higher colour,
        // gold from 8 and red from 12.
        QTest::newRow("exactly 8") << 25 << 2 << u"8% ask"_s << gold;
        QTest::newRow("exactly 12") << 25 << 3 << u"12% ask"_s << QColor(u"red"_s).name();
    }
    void askRateColours()
    {
        QFETCH(int, scored);
        QFETCH(int, asked);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        StreamingMetricsViewModel model(nullptr);
        model.setCalibratorCounts(scored, asked, 4);
        QCOMPARE(model.askText(), text);
        // Colours are compared by name, the #rrggbb form, so two QColor values built in different
        // ways still match.
        QCOMPARE(model.askColor().name(), colour);
    }

    void askHelpText()
    {
        StreamingMetricsViewModel model(nullptr);
        // 1 of 10 turns gives the 10%. The third number is the count of suppressed questions; it
        // appears in the help text and has no part in the rate.
        model.setCalibratorCounts(10, 1, 4);
        QCOMPARE(model.askHelp(), u"Calibrator: 10% of turns interrupted by an agent question. Anthropic's human "
                                   "baseline is ~7%. The calibrator suppressed 4 questions before they reached you."_s);
    }
};

TOVIMBLE_TEST(BudgetViewsTest)
#include "BudgetViewsTest.moc"
