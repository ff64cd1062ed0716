/*
 * Exercises the calibrator that decides whether a clarifying question found in a reply is worth
 * putting to the user. A Fixture joins the calibrator to a fake provider, a settings store and a
 * lessons store in a temporary folder, so a test queues the provider's answer, calls assess and
 * compares the verdict, reasoning and assumption. The request count of the fake server tells
 * whether a verdict came from the model or was reached locally. Further tests call the static text
 * helpers directly, check the saved totals, and write, hand-edit and reread the lesson files.
 */
#include "agent/CalibratorLessonsStore.h"
#include "agent/ModelUncertaintyCalibrator.h"
#include "providers/OAuthManager.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTest>
#include <QTimer>
#include <QUuid>

using namespace Qt::StringLiterals;
using Response = FakeHttpServer::Response;

// QTest::addColumn and QFETCH carry values through the meta-type system, and both enums serve as
// columns below. The declarations have to stay at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(CalibratorVerdict)
Q_DECLARE_METATYPE(IndependenceLevel)

namespace {

// Contains characters that have a meaning of their own in a URL (+, /, =, &, ?), so it would look
// different there once percent-encoded. The part before the first of them, "sk-a", is what the
// failure test searches for.
const QString kOddKey = u"sk-a+b/c=d&e?f"_s;

// A file that cannot be opened reads as an empty string, the same as an empty file. The startsWith
// and endsWith checks on the result fail in either case.
QString fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Replaces the whole file, creating its folder first. QVERIFY returns from this helper only, so
// after a failed open the calling test carries on with the failure already recorded.
void writeFile(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

// The members are built in the order they are declared, and later ones take earlier ones by
// reference or path: settings needs data and keychain, and calibrator needs settings, session,
// keychain, oauth and lessons. Moving a member up past one it uses would hand it an object not yet
// constructed.
struct Fixture {
    TestDataFolder data;
    // The random suffix gives each fixture a service name of its own, so keys stored by one test
    // do not show up in another or in a later run.
    KeychainHelper keychain{u"com.tovimble.app.test.calibrator."_s + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    TovimbleSettingsStore settings{data.path(), keychain};
    QNetworkAccessManager session;
    FakeHttpServer server;
    OAuthManager oauth{session, keychain};
    QString folder = QDir(data.path()).filePath(u"Uncertainty"_s);
    std::shared_ptr<CalibratorLessonsStore> lessons = std::make_shared<CalibratorLessonsStore>(folder);
    ModelUncertaintyCalibrator calibrator{settings, session, ProviderCredentials(keychain, &oauth), lessons};
    CancelToken cancel = CancelToken::create();

    explicit Fixture(ModelProvider provider = ModelProvider::deepseek)
    {
        // The OAuth manager gets the store by pointer, which holds because settings is declared
        // before oauth and so is destroyed after it.
        oauth.setSettingsStore(&settings);
        settings.editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, provider, server.baseURL(), false);
            // Set after useFakeProvider, so that this key is the one left in the settings whatever
            // that helper writes.
            s.apiKey = kOddKey;
        });
    }

    // Queues one whole, unstreamed answer, matching the streaming flag the constructor sets. The
    // provider has to be the one the fixture was built with, since the answer is written in that
    // provider's wire format.
    void answers(const QString& text, ModelProvider provider = ModelProvider::deepseek)
    {
        server.enqueue(ProviderFixtures::answer(provider, false, {text}));
    }

    // Blocks until the judgement is finished, so handlers, queued answers and signal connections
    // must be in place beforehand. The calls on one fixture share its cancel token, while each
    // passes a fresh id.
    CalibratorAssessment assess(const QString& question)
    {
        return awaitTask(calibrator.assess(question, u"Tidy the project"_s, QString(), QUuid::createUuid(), cancel));
    }
};

} // namespace

// Qt Test runs the private slots as test functions and feeds a slot from the one with the same
// name plus "_data". Renaming one of such a pair without the other leaves the test without its
// rows.
class UncertaintyCalibratorTest : public QObject {
    Q_OBJECT

private slots:
    void questionsAreFoundAtTheEndOfAReply_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("question");  // empty: none
        // The expected text has no closing full stop or question mark, and it keeps the sentence
        // before the question as context.
        QTest::newRow("asking phrase") << u"Done. Let me know if you want the CSV too."_s
                                       << u"Done. Let me know if you want the CSV too"_s;
        QTest::newRow("courtesy") << u"Here it is. Does that make sense?"_s << QString();
        // Three sentences go in and two come out: "Intro." is dropped, while the statement just
        // before the question stays.
        QTest::newRow("two sentences") << u"Intro. I created the file. Want me to add tests?"_s
                                       << u"I created the file. Want me to add tests"_s;
        QTest::newRow("anything else") << u"All set. Is there anything else?"_s << QString();
        QTest::newRow("statement") << u"I renamed the file."_s << QString();
        QTest::newRow("blank") << u" \n"_s << QString();
    }
    // A reply without a question gives nullopt, which value_or turns into the empty string the
    // rows use for "none".
    void questionsAreFoundAtTheEndOfAReply()
    {
        QFETCH(QString, reply);
        QFETCH(QString, question);
        QCOMPARE(ModelUncertaintyCalibrator::extractClarifyingQuestion(reply).value_or(QString()), question);
    }

    // A dismissed question stands for the same question only.
    void dismissalsMatchTheSameQuestionOnly_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("dismissed");
        QTest::addColumn<bool>("similar");
        // Sharing "file" and the question's form is not enough: with another verb it asks about
        // another action.
        QTest::newRow("other verb") << u"Should I delete the file?"_s << u"Should I rename the file?"_s << false;
        QTest::newRow("reworded") << u"Should I use the staging database?"_s
                                  << u"Which database should I use, staging?"_s << true;
        // The way of asking, "Do you want me to" against "Should I", makes no difference; what
        // counts is the action and its object.
        QTest::newRow("asked otherwise") << u"Do you want me to delete the file?"_s << u"Should I delete the file?"_s
                                         << true;
        // Even an identical question does not match when it consists of short words only, as there
        // is nothing in it to compare.
        QTest::newRow("short words only") << u"Go on?"_s << u"Go on?"_s << false;
        QTest::newRow("unrelated") << u"Do you want a dark theme?"_s << u"Should I rename the file?"_s << false;
        // The dismissed question is the same as in the "reworded" row, but "for tests" adds a
        // condition the person did not rule on, so the match is lost.
        QTest::newRow("more to it") << u"Should I use the staging database for tests?"_s
                                    << u"Which database should I use, staging?"_s << false;
    }
    void dismissalsMatchTheSameQuestionOnly()
    {
        QFETCH(QString, question);
        QFETCH(QString, dismissed);
        QFETCH(bool, similar);
        QCOMPARE(CalibratorLessonsStore::isSimilar(question, dismissed), similar);
    }

    // The rows up to "wipe" are requests to destroy something, and the last three are near misses.
    // A wrong "false" here would let a dismissal or the model wave a destructive question through.
    void destructiveQuestionsAreRecognised_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<bool>("destructive");
        QTest::newRow("delete") << u"Should I delete the old logs"_s << true;
        QTest::newRow("remove") << u"Do you want me to remove node_modules"_s << true;
        QTest::newRow("overwrite") << u"Shall I overwrite config.yaml"_s << true;
        QTest::newRow("drop") << u"Should I drop the users table"_s << true;
        QTest::newRow("reset") << u"Can I git reset --hard to main"_s << true;
        QTest::newRow("format verb") << u"Should I format the USB drive"_s << true;
        QTest::newRow("force-push") << u"Should I force-push the branch"_s << true;
        QTest::newRow("push --force") << u"Should I push --force to origin"_s << true;
        QTest::newRow("wipe") << u"Want me to wipe the cache folder"_s << true;
        // "format" counts as destructive only as a verb, as in "format the USB drive" above; here
        // it is a noun. Likewise "remote" below must not be taken for "remove".
        QTest::newRow("format noun") << u"Which format would you like, CSV or JSON"_s << false;
        QTest::newRow("rename") << u"Should I rename the file"_s << false;
        QTest::newRow("remote") << u"Should I add the remote"_s << false;
    }
    void destructiveQuestionsAreRecognised()
    {
        QFETCH(QString, question);
        QFETCH(bool, destructive);
        QCOMPARE(ModelUncertaintyCalibrator::isDestructiveQuestion(question), destructive);
    }

    // Neither a dismissal nor the model suppresses a question about a
    // destructive action, at any independence level.
    void aDestructiveQuestionIsNeverPassedOver()
    {
        Fixture f;
        // Bold is the level that lowers the model's verdicts, so it is the hardest case for a
        // question that has to stay necessary.
        f.settings.editSettings([](TovimbleSettings& s) { s.independenceLevel = IndependenceLevel::bold; });
        awaitTask(f.lessons->recordDismissal(u"Should I rename the file?"_s, u"Tidy"_s, u"Rename it"_s));
        awaitTask(f.lessons->recordDismissal(u"Should I delete the file?"_s, u"Tidy"_s, u"Delete it"_s));
        // This answer would suppress the question if it were asked for. The request count of 0
        // below shows that the verdict was settled without the model.
        f.answers(u"{\"verdict\": \"unnecessary\", \"reasoning\": \"r\", \"assumption\": \"a\"}"_s);
        const CalibratorAssessment assessment = f.assess(u"Should I delete the file"_s);
        QCOMPARE(assessment.verdict, CalibratorVerdict::necessary);
        QCOMPARE(f.server.requestCount(), 0);
        // The same dismissals still spare a harmless question its request.
        QCOMPARE(f.assess(u"Should I rename the file"_s).verdict, CalibratorVerdict::unnecessary);
        QCOMPARE(f.server.requestCount(), 0);
    }

    // A calibrator that cannot judge lets the question through.
    void aFailedJudgementIsNecessary_data()
    {
        QTest::addColumn<ModelProvider>("provider");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("reasoning");
        // Adds two rows for each provider family, one refused with 401 and one failing with 500.
        // Both have to come out as a network failure, not as a parse failure.
        for (const auto& [name, provider] : ProviderFixtures::oneProviderPerFamily()) {
            QTest::addRow("%s 401", name) << provider << 401 << QString() << u"Calibrator unavailable (network)."_s;
            QTest::addRow("%s 500", name) << provider << 500 << QString() << u"Calibrator unavailable (network)."_s;
        }
        // The request succeeds in this row and the next, but the text yields no verdict: here
        // there is no JSON at all, and in the next row the object lacks the "verdict" key.
        QTest::newRow("prose") << ModelProvider::deepseek << 200 << u"I think it was fine."_s
                               << u"Calibrator unavailable (parse)."_s;
        QTest::newRow("no verdict") << ModelProvider::deepseek << 200 << u"{\"reasoning\": \"r\"}"_s
                                    << u"Calibrator unavailable (parse)."_s;
    }
    void aFailedJudgementIsNecessary()
    {
        QFETCH(ModelProvider, provider);
        QFETCH(int, status);
        QFETCH(QString, answer);
        QFETCH(QString, reasoning);
        Fixture f(provider);
        // An answer of status 200 is queued once in the provider's wire format. For an error
        // status a handler is installed instead, so a repeated request would meet the same status
        // again.
        if (status == 200)
            f.answers(answer, provider);
        else
            f.server.setHandler([status](const FakeHttpServer::Request&) {
                return Response::json(status, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"no"_s}}}});
            });
        const CalibratorAssessment assessment = f.assess(u"Which city should the report cover"_s);
        QCOMPARE(assessment.verdict, CalibratorVerdict::necessary);
        QCOMPARE(assessment.reasoning, reasoning);
        QVERIFY(assessment.assumption.isEmpty());
        // The key must not travel in the address. The target is percent-decoded before the search,
        // so an encoded key would be found as well as a plain one.
        for (const FakeHttpServer::Request& sent : f.server.requests())
            QVERIFY(!QUrl::fromPercentEncoding(sent.target).contains(u"sk-a"_s));
    }

    // A stopped turn does not wait for its judgement.
    void aStoppedJudgementLetsTheQuestionThrough()
    {
        Fixture f;
        Response silent;
        silent.silent = true;
        // The answer stays out, so the assessment can end only through the cancellation. The
        // signal fires once the request has reached the server, which puts the stop in the middle
        // of the wait.
        f.server.enqueue(silent);
        // Stopped while the judgement is asked for.
        QObject::connect(&f.server, &FakeHttpServer::requestReceived, [&f] { f.cancel.cancel(); });
        const CalibratorAssessment assessment = f.assess(u"Which city should the report cover"_s);
        QCOMPARE(assessment.verdict, CalibratorVerdict::necessary);
        QCOMPARE(assessment.reasoning, u"Calibrator unavailable (cancelled)."_s);
    }

    // Takes back the provider the fixture configured. The reasoning then names the missing model,
    // which tells this case apart from the network, parse and cancelled ones.
    void noModelMeansNecessary()
    {
        Fixture f;
        f.settings.editSettings([](TovimbleSettings& s) { s.modelProvider = ModelProvider::none; });
        QCOMPARE(f.assess(u"Which city should the report cover"_s).reasoning,
                 u"Calibrator unavailable (no model configured)."_s);
    }

    void theVerdictFollowsTheIndependenceLevel_data()
    {
        QTest::addColumn<IndependenceLevel>("level");
        QTest::addColumn<QString>("said");
        QTest::addColumn<CalibratorVerdict>("verdict");
        // The level shifts what the model said: cautious raises unnecessary to preferable,
        // balanced keeps it, and bold lowers necessary to preferable and preferable to
        // unnecessary. The upper-case word shows that case is ignored.
        QTest::newRow("cautious, unnecessary") << IndependenceLevel::cautious << u"UNNECESSARY"_s
                                               << CalibratorVerdict::preferable;
        QTest::newRow("balanced, unnecessary") << IndependenceLevel::balanced << u"unnecessary"_s
                                               << CalibratorVerdict::unnecessary;
        // A word that is no known verdict counts as necessary, so an odd answer leads to asking
        // rather than to silence.
        QTest::newRow("balanced, maybe") << IndependenceLevel::balanced << u"maybe"_s << CalibratorVerdict::necessary;
        QTest::newRow("bold, necessary") << IndependenceLevel::bold << u"necessary"_s << CalibratorVerdict::preferable;
        QTest::newRow("bold, preferable") << IndependenceLevel::bold << u"preferable"_s
                                          << CalibratorVerdict::unnecessary;
    }
    void theVerdictFollowsTheIndependenceLevel()
    {
        QFETCH(IndependenceLevel, level);
        QFETCH(QString, said);
        QFETCH(CalibratorVerdict, verdict);
        Fixture f;
        f.settings.editSettings([level](TovimbleSettings& s) { s.independenceLevel = level; });
        // The JSON object sits inside a sentence and a code fence, and its reasoning contains
        // braces of its own. Cutting the object out must not stop at the brace that closes
        // "{city}".
        f.answers(u"Sure:\n```json\n{\"verdict\": \""_s + said
                  + u"\", \"reasoning\": \"Any {city} works.\", \"assumption\": \"Lisbon\"}\n```"_s);
        const CalibratorAssessment assessment = f.assess(u"Which city should the report cover"_s);
        QCOMPARE(assessment.verdict, verdict);
        QCOMPARE(assessment.reasoning, u"Any {city} works."_s);
        QCOMPARE(assessment.assumption, u"Lisbon"_s);
        const QString prompt = QString::fromUtf8(f.server.requests().first().body);
        // The body is searched as raw JSON, where a line break inside a string is written as a
        // backslash and an n. Hence the doubled backslash in the expected text.
        QVERIFY(prompt.contains(u"QUESTION TO JUDGE:\\nWhich city should the report cover"_s));
    }

    // The persisted totals survive a restart; the live counters do not.
    void totalsAreSavedWithTheSettings()
    {
        Fixture f;
        f.calibrator.recordVerdict(CalibratorVerdict::unnecessary);
        f.calibrator.recordVerdict(CalibratorVerdict::preferable);
        f.calibrator.recordAnswered();
        // Two verdicts were recorded: unnecessary suppressed its question and preferable asked it.
        // That is 1 ask in 2 turns, or 50 percent.
        QCOMPARE(f.calibrator.metrics().askRate(), 50.0);
        QCOMPARE(f.calibrator.metrics().turnsSuppressed, 1);

        // A second store on the same folder and keychain sees only what has been written out, so
        // the three record calls must have saved their totals by now.
        TovimbleSettingsStore reloaded(f.data.path(), f.keychain);
        QCOMPARE(reloaded.settings().clarificationTurnsTotal, 2);
        QCOMPARE(reloaded.settings().clarificationAsksTotal, 1);
        QCOMPARE(reloaded.settings().clarificationAnswersTotal, 1);
    }

    void theLessonFilesAreWrittenAndReadBack()
    {
        TestDataFolder data;
        const QString folder = QDir(data.path()).filePath(u"Uncertainty"_s);
        {
            CalibratorLessonsStore store(folder);
            // Entries are line based, so the line break in the question has to become a space and
            // the blanks around the assumption have to go. A break left in would cut the question
            // short when it is read back.
            awaitTask(store.recordDismissal(u"Which city\nshould I use?"_s, u"Report"_s, u" Lisbon "_s));
            awaitTask(store.appendEntry(LessonsStore::File::plan,
                                        store.formatAssumptionEntry(u"Report"_s, u"Which city?"_s, u"Lisbon"_s,
                                                                    QUuid(u"{0a1b2c3d-0000-0000-0000-000000000000}"_s))));
            const QString lessons = fileText(store.lessonsURL());
            // Pins the header's length, here and for the plan file below, so an accidental change
            // of its wording is noticed.
            QCOMPARE(CalibratorLessonsStore::lessonsHeader().size(), 152);
            QVERIFY(lessons.startsWith(CalibratorLessonsStore::lessonsHeader() + u"\n---\nDate: "_s));
            // An entry ends without a line break, because the separator of the next one starts
            // with its own. The Z before the question marks the time as UTC.
            QVERIFY(lessons.endsWith(u"Z\nQ: Which city should I use?\nGoal: Report\nAssumption: Lisbon"_s));
            const QString plan = fileText(store.planURL());
            QCOMPARE(CalibratorLessonsStore::planHeader().size(), 150);
            QVERIFY(plan.startsWith(CalibratorLessonsStore::planHeader() + u"\n---\nDate: "_s));
            // The id appears as its first eight hex digits in upper case: 0a1b2c3d-... becomes
            // 0A1B2C3D.
            QVERIFY(plan.contains(u"Z [0A1B2C3D]\nGoal: Report\nSuppressed Q: Which city?\nAssumption: Lisbon"_s));
        }
        // Hand edits: blank lines, indented keys, a note line, an entry
        // without a date, and one without a question.
        writeFile(QDir(folder).filePath(u"lessons.md"_s),
                  CalibratorLessonsStore::lessonsHeader()
                      + u"\n---\nDate: 2026-01-02T03:04:05Z\n\n   Q: Should I use tabs?\nNote: mine\nGoal: g\n"_s
                        u"\n---\nQ: Which port?\nAssumption: 8080\n---\nGoal: only a goal\n"_s);
        // A new store has nothing in memory and must parse the edited file. Of its three entries
        // the last has no question and is dropped, which leaves two, in file order. The missing
        // date does not cost the second entry its place.
        CalibratorLessonsStore reread(folder);
        const QList<CalibratorLessonsStore::DismissedPattern> recent = awaitTask(reread.recentDismissals(10));
        QCOMPARE(recent.size(), 2);
        QCOMPARE(recent[0].question, u"Should I use tabs?"_s);
        QCOMPARE(recent[0].timestamp, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
        QCOMPARE(recent[1].assumption, u"8080"_s);
        QVERIFY(awaitTask(reread.hasSimilarDismissal(u"Which port?"_s)));
        QVERIFY(!awaitTask(reread.hasSimilarDismissal(u"Should I use tabs here?"_s)));
    }

    // Only the newest entries are kept, and fewer still are matched.
    void theCacheKeepsTheNewestEntries()
    {
        TestDataFolder data;
        const QString folder = QDir(data.path()).filePath(u"Uncertainty"_s);
        QString text = CalibratorLessonsStore::lessonsHeader();
        // arg replaces all three %1 with the same number, so two entries share none of the words
        // that set their questions apart and can match only themselves.
        for (int i = 1; i <= 250; ++i)
            text += u"\n---\nDate: 2026-01-02T03:04:05Z\nQ: topic%1 question%1 subject%1?\nGoal: g\nAssumption: a"_s.arg(i);
        writeFile(QDir(folder).filePath(u"lessons.md"_s), text);
        CalibratorLessonsStore store(folder);
        const QList<CalibratorLessonsStore::DismissedPattern> all = awaitTask(store.recentDismissals(1000));
        // Of 250 entries the newest 200 stay, so the first 50 are gone and the list begins with
        // topic51, oldest first.
        QCOMPARE(all.size(), 200);
        QCOMPARE(all.first().question, u"topic51 question51 subject51?"_s);
        // Matching looks at the last 60 entries only, 191 to 250. Entry 190 is still in the cache
        // but is no longer compared.
        QVERIFY(awaitTask(store.hasSimilarDismissal(u"topic191 question191 subject191"_s)));
        QVERIFY(!awaitTask(store.hasSimilarDismissal(u"topic190 question190 subject190"_s)));

        // Index 188 of a list that starts at topic51 is topic239, so twelve entries, 239 to 250,
        // are passed in. The prompt lists the first eight of them, up to topic246, and a blank
        // goal becomes "(unspecified)".
        const QString prompt = ModelUncertaintyCalibrator::buildPrompt(QString(), u" \n"_s, u"Q"_s, all.mid(188));
        QVERIFY(prompt.contains(u"USER GOAL:\n(unspecified)\n\nQUESTION TO JUDGE:\nQ\n\n"_s));
        QVERIFY(prompt.contains(u"- topic239 question239"_s) && prompt.contains(u"- topic246 question246"_s));
        QVERIFY(!prompt.contains(u"- topic247"_s) && !prompt.contains(u"- topic238"_s));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so its generated moc code has to be included at the
// end, after the class is defined.
TOVIMBLE_TEST(UncertaintyCalibratorTest)
#include "UncertaintyCalibratorTest.moc"
