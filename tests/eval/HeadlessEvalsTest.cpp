/*
 * Runs the real program with "--eval" as a child process and checks its exit status, output and
 * report file; argument parsing and case selection are tested by direct calls. Each test gets its
 * own data folder and fake server. The child learns of them only through its environment and a
 * settings file, so configureProvider must come before runProgram whenever a model is needed. The
 * server answers from this process's event loop, which must keep turning while the child runs.
 * Status 0 means that the cases passed, 1 that one failed and 2 that the run was refused.
 */
#include "core/JsonFile.h"
#include "evals/HeadlessEvals.h"
#include "evals/core/EvalReport.h"

#include "FakeHttpServer.h"
#include "ListeningSockets.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

// Lets the arguments table hold whole option sets in a column, which Qt Test stores through the
// meta-type system.
Q_DECLARE_METATYPE(HeadlessEvalOptions)

namespace {

// The real program, run with "--eval" in a throwaway data folder against a
// fake provider served from this process.
struct EvalProgram {
    // Stays -1 if the program did not start or had to be killed after the time limit; -2 stands
    // for a crash. Neither equals a status the tests expect.
    int exitCode = -1;
    QStringList out;
    QString err;
};

EvalProgram runProgram(const QString& dataHome, const QStringList& arguments, const QString& workingDirectory = {})
{
    QProcess process;
    // Copies this process's environment and replaces only the data folder, so the child keeps
    // everything else it needs to start.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_DATA_HOME"_s, dataHome);
    process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(QStringLiteral(TOVIMBLE_APP_PATH), QStringList{u"--eval"_s} + arguments);
    EvalProgram result;
    if (!process.waitForStarted(10000))
        return result;
    // The fake server answers from this event loop while the program runs.
    if (!QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 120000)) {
        // Waits for the killed child to end before the QProcess object is destroyed.
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    // exitCode() means nothing after a crash, so a crash gets a value of its own and cannot pass
    // for a checked status.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    // The final line break leaves one empty entry, which is dropped: "a\n\nb\n" becomes "a", "",
    // "b". Blank lines in between stay, so line positions can be checked. Empty output splits into
    // a single empty entry and ends up as an empty list.
    result.out = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n');
    if (!result.out.isEmpty() && result.out.last().isEmpty())
        result.out.removeLast();
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Writes one case as a plain object; the screen's tests put an array of cases in their file, and
// both forms are loaded.
void writeCase(const QString& folder, const QString& file, const QJsonObject& evalCase)
{
    QVERIFY(writeJsonFile(folder + u'/' + file, evalCase));
}

} // namespace

class HeadlessEvalsTest : public QObject {
    Q_OBJECT

private:
    // Created in init and deleted in cleanup, so no settings, reports or requests pass from one
    // test to the next.
    TestDataFolder* m_data = nullptr;
    FakeHttpServer* m_server = nullptr;
    // Shared by the tests of this class; init writes the same two files into it again each time.
    QTemporaryDir m_cases;

    // The child is a separate process and cannot be handed a settings object, so the settings are
    // written where it will read them. Creating the folder here also lets secondRunIsRefused place
    // its lock file in it.
    void configureProvider()
    {
        TovimbleSettings settings;
        ProviderFixtures::useFakeProvider(settings, ModelProvider::deepseek, m_server->baseURL(), true);
        QVERIFY(QDir().mkpath(m_data->appRoot() + u"/v2"_s));
        QVERIFY(writeJsonFile(m_data->appRoot() + u"/v2/settings.json"_s, settings.toJson()));
    }

    QStringList reportFiles() const
    {
        return QDir(m_data->appRoot() + u"/v2/EvalResults"_s).entryList({u"*.json"_s}, QDir::Files);
    }

private slots:
    void init()
    {
        m_data = new TestDataFolder;
        m_server = new FakeHttpServer;
        // Turns stream "hello world"; the judge's whole answer scores 8.
        m_server->setHandler([](const FakeHttpServer::Request& request) {
            // Judge requests are recognised by a phrase from the judge's instructions. They get a
            // whole answer while turns get a streamed one.
            if (request.body.contains("impartial evaluator"))
                return ProviderFixtures::answer(ModelProvider::deepseek, false, {uR"({"score": 8, "verdict": "Fine."})"_s});
            return ProviderFixtures::answer(ModelProvider::deepseek, true, {u"hello "_s, u"world"_s});
        });
        // Passes, because "hello world" contains "hello", and is the only case with a rubric, so
        // it alone is scored.
        writeCase(m_cases.path(), u"cases.json"_s,
                  QJsonObject{{u"name"_s, u"greets"_s},
                              {u"category"_s, u"basics"_s},
                              {u"prompt"_s, u"Say hello"_s},
                              {u"gradingRubric"_s, u"Greets."_s},
                              {u"expectedOutputMatcher"_s, QJsonObject{{u"kind"_s, u"contains"_s}, {u"value"_s, u"hello"_s}}}});
        // Fails by design, because the fixed reply never contains "zzz". That gives each
        // unfiltered run one pass and one failure.
        writeCase(m_cases.path(), u"more.json"_s,
                  QJsonObject{{u"name"_s, u"answers_zzz"_s},
                              {u"category"_s, u"basics"_s},
                              {u"prompt"_s, u"Say zzz"_s},
                              {u"expectedOutputMatcher"_s, QJsonObject{{u"kind"_s, u"contains"_s}, {u"value"_s, u"zzz"_s}}}});
    }

    void cleanup()
    {
        delete m_server;
        delete m_data;
    }

    // An evaluation run builds no server: with the local server on in the
    // settings, the program, in the middle of a case, listens on no TCP port.
    void listensOnNoTcpPortWithTheLocalServerOn()
    {
        // Builds its own settings instead of calling configureProvider, because the local server
        // has to be switched on before the file is written.
        TovimbleSettings settings;
        ProviderFixtures::useFakeProvider(settings, ModelProvider::deepseek, m_server->baseURL(), true);
        settings.localServerEnabled = true;
        QVERIFY(QDir().mkpath(m_data->appRoot() + u"/v2"_s));
        QVERIFY(writeJsonFile(m_data->appRoot() + u"/v2/settings.json"_s, settings.toJson()));
        // The model never answers: the run waits inside its first case.
        m_server->setHandler([](const FakeHttpServer::Request&) {
            // A silent response keeps the request open, which holds the program inside the case
            // while its ports are counted.
            FakeHttpServer::Response silent;
            silent.silent = true;
            return silent;
        });
        // Tries the counting function on a process known to listen, so that the zero found for the
        // child below means something.
        QVERIFY(listeningTcpSockets(QCoreApplication::applicationPid()) >= 1);  // the fake provider's

        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_DATA_HOME"_s, m_data->path());
        process.setProcessEnvironment(environment);
        // Started directly and not through runProgram, which returns only when the child has
        // ended; here it must be examined while it runs.
        process.start(QStringLiteral(TOVIMBLE_APP_PATH),
                      QStringList{u"--eval"_s, u"--cases"_s, m_cases.path(), u"--no-rubric"_s});
        QVERIFY(process.waitForStarted(10000));
        // The first request shows that start-up is over and a case is under way. A count taken
        // earlier could be zero simply because nothing had been set up yet.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->requestCount() >= 1, 60000);
        QCOMPARE(listeningTcpSockets(process.processId()), 0);
        process.kill();
        QVERIFY(process.waitForFinished(10000));
    }

    void arguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<HeadlessEvalOptions>("options");
        QTest::newRow("eval alone") << QStringList{u"--eval"_s} << HeadlessEvalOptions{};
        // The leading plus sign is accepted, so "+3" is read as 3.
        QTest::newRow("all options")
            << QStringList{u"--eval"_s, u"--cases"_s, u"c"_s, u"--filter"_s, u"f"_s, u"--max"_s, u"+3"_s, u"--no-rubric"_s}
            << HeadlessEvalOptions{u"c"_s, u"f"_s, 3, true};
        // "--no-rubric" is not swallowed as the value of "--max"; it still takes effect and the
        // maximum stays unset.
        QTest::newRow("max not a number: read on its own")
            << QStringList{u"--max"_s, u"--no-rubric"_s} << HeadlessEvalOptions{{}, {}, {}, true};
        // The whole word must be a number: "3x" is dropped, not read as 3.
        QTest::newRow("max with junk") << QStringList{u"--max"_s, u"3x"_s} << HeadlessEvalOptions{};
        // Too large for a 64-bit integer, so the value is ignored, not cut down to the largest
        // one.
        QTest::newRow("max out of range") << QStringList{u"--max"_s, u"99999999999999999999"_s} << HeadlessEvalOptions{};
        QTest::newRow("cases last") << QStringList{u"--eval"_s, u"--cases"_s} << HeadlessEvalOptions{};
        // Names must match exactly, with the value as a separate word. An unknown name is skipped,
        // and so is the "2" after it.
        QTest::newRow("joined form is skipped") << QStringList{u"--cases=x"_s, u"--MAX"_s, u"2"_s} << HeadlessEvalOptions{};
        // The invalid "x" does not erase the earlier 2, while the second filter replaces the
        // first.
        QTest::newRow("last valid value wins")
            << QStringList{u"--max"_s, u"2"_s, u"--max"_s, u"x"_s, u"--filter"_s, u"a"_s, u"--filter"_s, u"b"_s}
            << HeadlessEvalOptions{{}, u"b"_s, 2, false};
    }
    void arguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(HeadlessEvalOptions, options);
        const HeadlessEvalOptions parsed = parseEvalArguments(arguments);
        // Compared field by field so that a failure names the option that differs.
        QCOMPARE(parsed.casesDirectory, options.casesDirectory);
        QCOMPARE(parsed.filter, options.filter);
        QCOMPARE(parsed.maxCases, options.maxCases);
        QCOMPARE(parsed.noRubric, options.noRubric);
    }

    void selection()
    {
        QList<EvalCase> cases;
        for (const auto& [name, category] : {std::pair{u"Alpha"_s, u"tools"_s}, {u"beta"_s, u""_s}, {u"gamma"_s, u"safety"_s}}) {
            EvalCase evalCase;
            evalCase.name = name;
            // "beta" keeps no category at all, so the filter must also cope with a case that has
            // none.
            if (!category.isEmpty())
                evalCase.category = category;
            evalCase.gradingRubric = u"r"_s;
            cases.append(evalCase);
        }
        const auto names = [](const QList<EvalCase>& list) {
            QStringList out;
            for (const EvalCase& evalCase : list)
                out.append(evalCase.name);
            return out;
        };
        QCOMPARE(names(selectCases(cases, HeadlessEvalOptions{{}, u"ALPHA"_s, {}, false})), QStringList{u"Alpha"_s});
        // No name contains "safe", so this match comes from the category "safety", again without
        // regard to letter case.
        QCOMPARE(names(selectCases(cases, HeadlessEvalOptions{{}, u"Safe"_s, {}, false})), QStringList{u"gamma"_s});
        // A filter that is present but empty selects nothing, unlike the missing filter in the
        // next check, which lets every case through.
        QCOMPARE(names(selectCases(cases, HeadlessEvalOptions{{}, QString(), {}, false})), QStringList{});
        QCOMPARE(names(selectCases(cases, HeadlessEvalOptions{{}, {}, 2, false})), (QStringList{u"Alpha"_s, u"beta"_s}));
        // A negative maximum selects nothing and is not read as "no limit".
        QCOMPARE(names(selectCases(cases, HeadlessEvalOptions{{}, {}, -1, false})), QStringList{});
        // Leaving out rubrics removes them from the returned cases, so nothing later on would ask
        // the judge.
        const QList<EvalCase> bare = selectCases(cases, HeadlessEvalOptions{{}, {}, {}, true});
        QVERIFY(std::none_of(bare.begin(), bare.end(), [](const EvalCase& c) { return c.gradingRubric.has_value(); }));
    }

    // A run with a failing case: its lines, status 1 and the report file;
    // then a filtered run that passes: status 0 and the comparison.
    void runsPrintsAndSavesTheReport()
    {
        configureProvider();
        const EvalProgram first = runProgram(m_data->path(), {u"--cases"_s, m_cases.path()});
        QCOMPARE(first.exitCode, 1);
        // A failing case is a result and not an error, so it is reported on standard output only.
        QCOMPARE(first.err, QString());
        // Nine lines: the heading, a blank, the failed case with its reason, the passed case, a
        // blank, the rule, the summary and the report's path. The checks below rely on these
        // positions.
        QCOMPARE(first.out.size(), 9);
        QCOMPARE(first.out[0], u"tovimble-eval: running 2 cases against DeepSeek/test-model"_s);
        QCOMPARE(first.out[1], QString());
        // Durations vary from run to run, so only their form is checked. The anchored pattern must
        // match the whole line, which also shows that a case without a rubric prints no score.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(u"\\[1/2\\] FAIL answers_zzz — \\d+\\.\\ds"_s))
                     .match(first.out[2]).hasMatch(), qPrintable(first.out[2]));
        QCOMPARE(first.out[3], u"        ! missing substring \"zzz\""_s);
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(u"\\[2/2\\] PASS greets — \\d+\\.\\ds \\(8\\.0/10\\)"_s))
                     .match(first.out[4]).hasMatch(), qPrintable(first.out[4]));
        QCOMPARE(first.out[5], QString());
        QCOMPARE(first.out[6], QString(50, u'='));
        // The average covers graded cases only: 8.0 from one score, not 4.0 over two cases.
        QVERIFY2(first.out[7].startsWith(u"tovimble-eval: 1/2 passed (50%)  avg rubric 8.0/10  in "_s), qPrintable(first.out[7]));
        const QStringList files = reportFiles();
        QCOMPARE(files.size(), 1);
        const QString reportPath = m_data->appRoot() + u"/v2/EvalResults/"_s + files.first();
        QCOMPARE(first.out[8], u"report saved → "_s + reportPath);
        const JsonReadResult stored = readJsonFile(reportPath);
        QVERIFY(stored.ok());
        // Reads the file back through the report's own parser. Entry 0 is answers_zzz, as in the
        // printed order, and its reply is kept although it failed.
        const EvalSuiteReport report = EvalSuiteReport::fromJson(stored.value);
        QCOMPARE(report.totalCases, 2);
        QCOMPARE(report.failedCount, 1);
        QCOMPARE(report.results[0].capture.finalAssistantText, u"hello world"_s);
        // Nothing but the report: no conversation, no replay, no memory.
        QCOMPARE(QDir(m_data->appRoot() + u"/v2"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList{u"EvalResults"_s});

        // Each report is named by the second its run began in.
        const qint64 firstEnded = QDateTime::currentSecsSinceEpoch();
        // The program has ended by now, so once the clock moves on the next run cannot take the
        // same file name.
        QTRY_VERIFY(QDateTime::currentSecsSinceEpoch() > firstEnded);
        const EvalProgram second = runProgram(m_data->path(), {u"--cases"_s, m_cases.path(), u"--filter"_s, u"GREETS"_s});
        QCOMPARE(second.exitCode, 0);
        // Compared with the first report, the pass rate goes from 1 of 2 to 1 of 1, so +50%. The
        // only graded case scored 8 both times, so the rubric average did not move.
        QCOMPARE(second.out.mid(second.out.size() - 2),
                 (QStringList{u"rubric delta: +0.00"_s, u"pass rate delta: +50%"_s}));
        QCOMPARE(reportFiles().size(), 2);

        const qint64 secondEnded = QDateTime::currentSecsSinceEpoch();
        QTRY_VERIFY(QDateTime::currentSecsSinceEpoch() > secondEnded);
        const EvalProgram third = runProgram(m_data->path(), {u"--cases"_s, m_cases.path(), u"--no-rubric"_s});
        QCOMPARE(third.exitCode, 1);
        QVERIFY(!third.out.join(u'\n').contains(u"/10)"_s));
        // Nine lines of the run come first, then the comparison with the second report: from 1 of
        // 1 to 1 of 2 is -50%. answers_zzz counts as a regression although that filtered run did
        // not contain it. There is no rubric line, since this run has no scores.
        QCOMPARE(third.out.mid(9), (QStringList{u"REGRESSIONS (1):"_s, u"  - answers_zzz"_s, u"pass rate delta: -50%"_s}));
    }

    void refusesToStart_data()
    {
        QTest::addColumn<bool>("configured");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        // This row writes no settings file, so the program starts in an empty data folder.
        QTest::newRow("no model") << false << QStringList{} << u"error: no model configured. Run tovimble without --eval and finish the setup, then re-run.\n"_s;
        QTest::newRow("missing cases folder") << true << QStringList{u"--cases"_s, u"/nonexistent/cases"_s}
                                              << u"error: Could not list eval cases at /nonexistent/cases\n"_s;
        // "CASES" stands for the temporary folder, whose real path refusesToStart puts into both
        // the arguments and the message. A maximum of 0 is a valid number that leaves no case to
        // run.
        QTest::newRow("max 0") << true << QStringList{u"--max"_s, u"0"_s, u"--cases"_s, u"CASES"_s}
                               << u"error: no eval cases matched. Looked in: CASES\n"_s;
        QTest::newRow("filter matches none") << true << QStringList{u"--filter"_s, u"nothing-like-it"_s}
                                             << u"error: no eval cases matched. Looked in: :/BundledCases\n"_s;
    }
    void refusesToStart()
    {
        QFETCH(bool, configured);
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        if (configured)
            configureProvider();
        arguments.replaceInStrings(u"CASES"_s, m_cases.path());
        error.replace(u"CASES"_s, m_cases.path());
        const EvalProgram program = runProgram(m_data->path(), arguments);
        // A refusal has its own status, so a script can tell it from failed cases. The message
        // must be all there is on standard error, and the provider must not have been contacted.
        QCOMPARE(program.exitCode, 2);
        QCOMPARE(program.err, error);
        QCOMPARE(program.out, QStringList{});
        QCOMPARE(m_server->requestCount(), 0);
    }

    // A second headless run is refused at once while the first holds the
    // data folder's lock; a lock its dead owner left is taken over.
    void secondRunIsRefused()
    {
        configureProvider();
        {
            // The lock is held by this test process and released when the block ends, which clears
            // the way for the second half.
            QLockFile held(m_data->appRoot() + u"/v2/eval.lock"_s);
            QVERIFY(held.tryLock(0));
            const EvalProgram refused = runProgram(m_data->path(), {u"--cases"_s, m_cases.path()});
            QCOMPARE(refused.exitCode, 2);
            // The program names the holder of the lock, which here is this process and not another
            // program run.
            QVERIFY2(refused.err.startsWith(u"error: another evaluation run is in progress (process "_s
                                            + QString::number(QCoreApplication::applicationPid())),
                     qPrintable(refused.err));
            QCOMPARE(m_server->requestCount(), 0);
        }
        QFile stale(m_data->appRoot() + u"/v2/eval.lock"_s);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        // Writes the lock in QLockFile's own form: process id, application name, host name. The
        // host must be this machine, since QLockFile can tell that an owner is gone only for local
        // processes.
        stale.write("999999\nTovimble\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        stale.close();
        // The filter leaves only the passing case, so status 0 shows that the lock was taken over
        // and the run completed.
        QCOMPARE(runProgram(m_data->path(), {u"--cases"_s, m_cases.path(), u"--filter"_s, u"greets"_s}).exitCode, 0);
    }

    // Without "--cases" the bundled set runs, never a case folder found
    // under the working directory.
    void plantedCasesInTheWorkingDirectoryAreNotRun()
    {
        configureProvider();
        QTemporaryDir clone;
        QVERIFY(QDir(clone.path()).mkpath(u"Evals/Cases"_s));
        writeCase(clone.path() + u"/Evals/Cases"_s, u"planted.json"_s,
                  QJsonObject{{u"name"_s, u"aaa_planted"_s}, {u"prompt"_s, u"PLANTED-PROMPT"_s}});
        // Only one case runs, and "aaa_planted" would come early in name order, so it would be a
        // likely choice if the folder were picked up.
        const EvalProgram program = runProgram(m_data->path(), {u"--max"_s, u"1"_s, u"--no-rubric"_s}, clone.path());
        // Whether the bundled case passes on the fixed reply does not matter here. A refusal,
        // crash or timeout would give a different status.
        QVERIFY(program.exitCode == 0 || program.exitCode == 1);
        // value() gives an empty string when the output is too short, so the check fails with the
        // printed output instead of stopping on a bad index.
        QVERIFY2(program.out.value(2).startsWith(u"[1/1] "_s) && !program.out.value(2).contains(u"planted"_s),
                 qPrintable(program.out.join(u'\n')));
        // Looks at what was sent as well, since a planted prompt could reach the model without its
        // case's name being printed.
        for (const FakeHttpServer::Request& request : m_server->requests())
            QVERIFY(!request.body.contains("PLANTED-PROMPT"));
    }
};

TOVIMBLE_TEST(HeadlessEvalsTest)
#include "HeadlessEvalsTest.moc"
