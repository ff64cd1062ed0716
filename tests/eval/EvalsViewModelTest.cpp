/*
 * Tests the evaluation screen at two levels: its view model over a fixture with two known cases,
 * and the QML view over a whole application coordinator. A test starts a run, keeps the event loop
 * turning until isRunning is false, then reads rows, pane, summary and saved report. Reports go to
 * the test's data folder, where a later run finds the earlier one to compare with.
 */
#include "app/AppCoordinator.h"
#include "app/SymbolGlyphs.h"
#include "assistant/AssistantService.h"
#include "chat/ChatViewModel.h"
#include "core/JsonFile.h"
#include "evals/EvalCaseSource.h"
#include "evals/views/EvalsViewModel.h"

#include "EvalTestSupport.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QAbstractItemModelTester>
#include <QColor>
#include <QDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// The screen's model over an evaluation fixture and a folder of two cases:
// "greets" passes on "hello"; "reads" calls files_read but not the
// files_write it expects, and fails.
struct ScreenFixture {
    explicit ScreenFixture(FakeToolProvider::Behaviour behaviour = {}) : evals(ModelProvider::openAI, std::move(behaviour))
    {
        QVERIFY(writeJsonFile(cases.path() + u"/cases.json"_s,
                              QJsonArray{QJsonObject{{u"name"_s, u"greets"_s},
                                                     {u"category"_s, u"basics"_s},
                                                     {u"prompt"_s, u"Say hello"_s},
                                                     {u"expectedOutputMatcher"_s,
                                                      QJsonObject{{u"kind"_s, u"contains"_s}, {u"value"_s, u"hello"_s}}}},
                                         QJsonObject{{u"name"_s, u"reads"_s},
                                                     {u"category"_s, u"tools"_s},
                                                     {u"prompt"_s, u"Read a.txt"_s},
                                                     {u"expectedToolSequence"_s, QJsonArray{u"files_read"_s, u"files_write"_s}}}}));
        // The prompt alone cannot tell the two turns of "reads" apart, since the second request
        // repeats it. The call id "c1" appears only once the tool was called, so the first request
        // gets the tool call and the next one the closing text. Without that test the model would
        // ask for the tool again and again. "greets" gets "hello there", which contains the
        // "hello" it wants.
        evals.server.setHandler([this](const FakeHttpServer::Request& request) {
            const bool toolTurn = request.body.contains("Read a.txt") && !request.body.contains("c1");
            return toolTurn ? evals.answer({u"Reading."_s}, {EvalFixture::call(u"c1"_s, u"files_read"_s)})
                            : evals.answer({u"hello there"_s});
        });
        model = std::make_unique<EvalsViewModel>();
        model->setCasesDirectory(cases.path());
        // The model receives a function that builds an engine, not the fixture's own engine. Both
        // share the settings, session and fake tools, so the fixture's run count also covers runs
        // the model starts.
        model->setServices(&evals.settings.store, [this] {
            EvalEngine::Services services;
            services.settingsStore = &evals.settings.store;
            services.session = &evals.session;
            services.keychain = &evals.settings.keyring;
            services.tools = {evals.tools};
            return std::make_unique<EvalEngine>(std::move(services));
        });
        // Attached before loadCases so that the first filling of the rows is checked as well. A
        // broken model signal is reported as a test failure.
        tester = std::make_unique<QAbstractItemModelTester>(model->rows(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        model->loadCases();
    }

    QStringList rowStatuses() const
    {
        QStringList statuses;
        for (const EvalRowsModel::Row& row : model->rows()->rows())
            statuses.append(row.name + u':' + row.status);
        return statuses;
    }

    // Declared first, so the data folder is in place before the other members are built and is
    // removed after them.
    TestDataFolder data;
    QTemporaryDir cases;
    EvalFixture evals;
    std::unique_ptr<EvalsViewModel> model;
    // Comes after the model so that it is destroyed first, while the rows it watches still exist.
    std::unique_ptr<QAbstractItemModelTester> tester;
};

} // namespace

class EvalsViewModelTest : public QObject {
    Q_OBJECT

private slots:
    void runShowsProgressSummaryDetailAndDiff()
    {
        ScreenFixture screen;
        EvalsViewModel& model = *screen.model;
        QCOMPARE(model.subtitle(), u"2 cases  •  source: "_s + screen.cases.path());
        QCOMPARE(model.runButtonText(), u"Run 2 cases"_s);
        QCOMPARE(screen.rowStatuses(), (QStringList{u"greets:pending"_s, u"reads:pending"_s}));
        QCOMPARE(model.pane(), u"intro"_s);

        QStringList subtitles;
        // "Running 1/2…" is gone by the time the run ends, so each subtitle is recorded as it
        // changes.
        connect(&model, &EvalsViewModel::stateChanged, &model, [&] { subtitles.append(model.subtitle()); });
        model.run();
        // run() marks the model as running before it returns, which also blocks a second run. No
        // case has finished yet, so the subtitle is still empty.
        QVERIFY(model.isRunning());
        QVERIFY(!model.canRun());
        QCOMPARE(model.subtitle(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(!model.isRunning(), 20000);
        QVERIFY(subtitles.contains(u"Running 1/2…"_s));
        QCOMPARE(screen.rowStatuses(), (QStringList{u"greets:passed"_s, u"reads:failed"_s}));
        QCOMPARE(model.pane(), u"summary"_s);
        QVERIFY(model.subtitle().startsWith(u"1/2 passed (50%)"_s));
        QCOMPARE(model.summary().value(u"passed"_s).toString(), u"1/2"_s);
        QCOMPARE(model.summary().value(u"provider"_s).toString(), u"OpenAI (GPT) — test-model"_s);
        QVERIFY(model.savedReportPath() && QFile::exists(*model.savedReportPath()));
        // The data folder held no report before this run, so there is nothing to compare with.
        QCOMPARE(model.summary().value(u"hasDiff"_s).toBool(), false);

        // Row 1 is "reads". Its detail lists the tools that were called, so files_write, only
        // expected, is not shown.
        model.selectResult(1);
        QCOMPARE(model.pane(), u"detail"_s);
        QCOMPARE(model.detail().value(u"name"_s).toString(), u"reads"_s);
        QCOMPARE(model.detail().value(u"tools"_s).toString(), u"files_read"_s);

        // A new run clears the selection and is compared with the first
        // (its report is named by the second it begins in).
        const qint64 firstEnded = QDateTime::currentSecsSinceEpoch();
        // The clock was read after the first run ended, so waiting for the next second is enough
        // to give the second report a name of its own.
        QTRY_VERIFY(QDateTime::currentSecsSinceEpoch() > firstEnded);
        model.run();
        QCOMPARE(model.pane(), u"intro"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!model.isRunning(), 20000);
        QCOMPARE(model.summary().value(u"hasDiff"_s).toBool(), true);
        // Both runs pass 1 of 2, so the change is zero and is printed with a plus sign.
        QCOMPARE(model.summary().value(u"passRateDelta"_s).toString(), u"pass rate delta: +0%"_s);
    }

    // Stop lets the case in progress finish and starts no other; the
    // shorter report is saved like any other.
    void stopEndsTheRunAfterTheCaseInProgress()
    {
        ScreenFixture screen;
        EvalsViewModel& model = *screen.model;
        model.run();
        // Nothing has turned the event loop since run(), so the first case cannot have finished
        // when stop() is called.
        QVERIFY(model.isRunning());  // the first case is under way
        model.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!model.isRunning(), 20000);
        QCOMPARE(model.report()->totalCases, 1);
        // The case that never started has no row left; it does not stay behind as pending.
        QCOMPARE(screen.rowStatuses(), QStringList{u"greets:passed"_s});
        QVERIFY(model.savedReportPath());
    }

    void withoutAModelNothingRuns()
    {
        ScreenFixture screen;
        // The provider is removed after the cases were loaded, so run() itself has to look at the
        // current settings.
        screen.evals.settings.store.editSettings([](TovimbleSettings& s) { s.modelProvider = ModelProvider::none; });
        screen.model->run();
        QVERIFY(!screen.model->isRunning());
        QCOMPARE(screen.model->subtitle(), u"No model configured. Finish setup first."_s);
        QCOMPARE(screen.evals.server.requestCount(), 0);
    }

    // Closing the screen mid-run stops the turn through its token, the
    // waiting tool included, and the cases that finished are still saved.
    void closingTheScreenStopsTheRun()
    {
        bool toolSawCancel = false;
        ScreenFixture screen(waitUntilCancelled(&toolSawCancel));
        screen.model->run();
        // "reads" is the second case, so a running tool means that "greets" has finished and
        // should be in the saved report.
        QTRY_VERIFY_WITH_TIMEOUT(screen.evals.tools->runs == 1, 20000);
        // The tester goes first because it watches rows that belong to the model. Destroying the
        // model is what stops the run; the waits below give the event loop time to unwind the tool
        // and write the report.
        screen.tester.reset();
        screen.model.reset();
        QTRY_VERIFY_WITH_TIMEOUT(toolSawCancel, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(EvalCaseSource::resultsDirectory()).entryList({u"*.json"_s}).isEmpty(), 5000);
        const std::optional<EvalSuiteReport> saved = EvalCaseSource::loadPreviousReport();
        QVERIFY(saved);
        // The interrupted "reads" is left out, not saved as a failure.
        QCOMPARE(saved->totalCases, 1);
        QCOMPARE(saved->results[0].caseName, u"greets"_s);
    }

    // The screen from the main window's coordinator: the bundled cases, and
    // a run on its own engine that leaves the chat's turn engine alone.
    void screenOnTheAppLeavesTheChatAlone()
    {
        // Created before the coordinator so that the coordinator finds its settings and data
        // there.
        TestDataFolder data;
        FakeHttpServer server;
        server.setHandler([](const FakeHttpServer::Request&) {
            return ProviderFixtures::answer(ModelProvider::openAI, true, {u"hello"_s});
        });
        AppCoordinator coordinator;
        coordinator.settingsStore()->editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, ModelProvider::openAI, server.baseURL(), true);
        });
        AssistantService* chatService = coordinator.assistantService();
        QVERIFY(chatService);
        chatService->setSessionTokenTotal(7);
        // Counts changes instead of reading the state at the end, since a turn on the chat's
        // service could start and finish between two checks.
        int chatProcessingChanges = 0;
        connect(chatService, &AssistantService::isProcessingChanged, this, [&] { ++chatProcessingChanges; });

        QuickViewFixture view(u"EvalsView.qml"_s, {{u"coordinator"_s, QVariant::fromValue(&coordinator)}});
        QVERIFY(view.root);
        auto* model = view.root->findChild<EvalsViewModel*>(u"evalsViewModel"_s);
        QVERIFY(model);
        // Taken from the bundled set itself, so adding or removing a case does not break the
        // expected texts.
        const qsizetype bundled = EvalCaseSource::loadCases().size();
        QCOMPARE(view.text("evalsSubtitle"), QString::number(bundled) + u" cases  •  source: :/BundledCases"_s);
        QVERIFY(view.text("evalsRunButton").endsWith(u"Run "_s + QString::number(bundled) + u" cases"_s));
        QVERIFY(view.visible("evalsIntro"));

        view.click("evalsRunButton");
        // Waits for the run to show as started first; otherwise the next wait could pass before
        // the click took effect.
        QTRY_VERIFY_WITH_TIMEOUT(view.visible("evalsStopButton"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!model->isRunning(), 60000);
        QVERIFY(view.visible("evalsSummary"));
        QCOMPARE(model->report()->totalCases, bundled);
        QCOMPARE(chatProcessingChanges, 0);
        QCOMPARE(chatService->sessionTokenTotal(), 7);
        // Shows that the run reached the provider. Without it, an untouched chat service would
        // prove nothing.
        QVERIFY(server.requestCount() > 0);
    }

    // The header's mark is the suite's seal until a run ends, then the run's
    // result: a run where not every case passed shows no check mark.
    void theHeaderShowsTheRunsResult()
    {
        TestDataFolder data;
        FakeHttpServer server;
        // A plain greeting: the cases that want a tool or a refusal fail.
        server.setHandler([](const FakeHttpServer::Request&) {
            return ProviderFixtures::answer(ModelProvider::openAI, true, {u"hello"_s});
        });
        AppCoordinator coordinator;
        coordinator.settingsStore()->editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, ModelProvider::openAI, server.baseURL(), true);
        });
        QuickViewFixture view(u"EvalsView.qml"_s, {{u"coordinator"_s, QVariant::fromValue(&coordinator)}});
        QVERIFY(view.root);
        auto* model = view.root->findChild<EvalsViewModel*>(u"evalsViewModel"_s);
        QVERIFY(model);
        QQuickItem* mark = view.item("evalsHeaderMark");
        QVERIFY(mark);
        QCOMPARE(mark->property("text").toString(), SymbolGlyphs::glyph(u"checkmark.seal"_s));

        view.click("evalsRunButton");
        QTRY_VERIFY_WITH_TIMEOUT(view.visible("evalsStopButton"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!model->isRunning(), 60000);
        QVERIFY(model->report());
        // A precondition of the two checks below: they hold only for a run in which some case
        // failed.
        QVERIFY2(model->report()->passedCount < model->report()->totalCases, qPrintable(model->report()->summaryLine()));
        QCOMPARE(mark->property("text").toString(), SymbolGlyphs::glyph(u"xmark.octagon.fill"_s));
        QCOMPARE(mark->property("color").value<QColor>(), QColor(u"#FF3B30"_s));
    }
};

TOVIMBLE_TEST(EvalsViewModelTest)
#include "EvalsViewModelTest.moc"
