/*
 * Checks how the claims in a reply are judged. A local HTTP server plays the model that extracts
 * them and returns a JSON list, which the checker holds against the event log or the workspace;
 * the result is verified, failed with a correction, or unknown when nothing can be settled. The
 * log entries and the queued answer must be in place before verify is called, as the request goes
 * out during that call. Only the workspace claims need a real guest.
 */
#include "agent/WorkspaceGroundingChecker.h"
#include "providers/OAuthManager.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "OfflineBridge.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTest>
#include <QUuid>

using namespace Qt::StringLiterals;
using Response = FakeHttpServer::Response;
using Status = GroundingResultStatus;

namespace {

struct Fixture {
    // Members are built in the order they are declared, and later ones take earlier ones: settings
    // needs the folder and the keychain, and the checker at the end needs nearly all of them.
    // Moving one up could hand over an object that is not yet built.
    TestDataFolder data;
    // A new name for each fixture keeps keys stored by one test out of the next.
    KeychainHelper keychain{u"com.tovimble.app.test.grounding."_s + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    TovimbleSettingsStore settings{data.path(), keychain};
    QNetworkAccessManager session;
    FakeHttpServer server;
    OAuthManager oauth{session, keychain};
    std::shared_ptr<AgentEventStore> events = std::make_shared<AgentEventStore>(std::make_shared<AgentDatabase>());
    QString lessons = QDir(data.path()).filePath(u"Grounding/lessons.md"_s);
    WorkspaceGroundingChecker checker{settings, session, ProviderCredentials(keychain, &oauth), lessons};

    Fixture()
    {
        oauth.setSettingsStore(&settings);
        settings.editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, ModelProvider::deepseek, server.baseURL(), false);
        });
        checker.setEventStore(events);
    }

    void claims(const QString& answer)
    {
        // One queued answer serves one extraction, so a test that verifies twice must call this
        // again before the second time.
        server.enqueue(ProviderFixtures::answer(ModelProvider::deepseek, false, {answer}));
    }

    void toolCall(const QString& name, qint64 secondsAgo = 5)
    {
        AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::userFacing);
        event.toolName = name;
        // Back-dating the event lets a test cover old tool runs without waiting.
        event.timestamp = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
        events->log(event);
    }

    // The claims come from the queued answer, not from this text, so the default wording does not
    // affect the verdict; a blank reply does, as it is never sent.
    GroundingVerdict verify(const QString& reply = u"I ran it and created notes.txt."_s)
    {
        return awaitTask(checker.verify(reply, {}));
    }

    QString lessonText() const
    {
        // A file that was never written reads as empty text.
        QFile file(lessons);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

// This and the next constant are complete JSON arrays of one claim each, usable alone or spliced
// into one list.
const QString kCommandClaim = u"[{\"kind\": \"command_output\", \"snippet\": \"3 passed\"}]"_s;
const QString kUrlClaim = u"[{\"kind\": \"url\", \"url\": \"https://example.org\"}]"_s;

} // namespace

class GroundingCheckerTest : public QObject {
    Q_OBJECT

private slots:
    void blankReplyIsNotChecked()
    {
        Fixture f;
        QCOMPARE(f.verify(u" \n "_s).status, Status::unknown);
        QCOMPARE(f.server.requestCount(), 0);
    }

    // Without a readable claim list the reply is unverified, not verified.
    void failedExtractionLeavesTheReplyUnverified_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("answer");
        QTest::newRow("server error") << 500 << QString();
        QTest::newRow("refused key") << 401 << QString();
        QTest::newRow("prose") << 200 << u"There are a few claims."_s;
        // The line is the string "3" where a number belongs; it must not be converted, and the
        // list counts as unreadable.
        QTest::newRow("quoted line") << 200 << u"[{\"kind\": \"line_number\", \"path\": \"a\", \"line\": \"3\"}]"_s;
        // An unknown kind spoils the whole list. Were it merely skipped, the list would be empty,
        // and an empty list counts as verified.
        QTest::newRow("unknown kind") << 200 << u"[{\"kind\": \"rumour\"}]"_s;
    }
    void failedExtractionLeavesTheReplyUnverified()
    {
        QFETCH(int, status);
        QFETCH(QString, answer);
        Fixture f;
        if (status == 200)
            f.claims(answer);
        else
            f.server.enqueue(Response::json(status, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"no"_s}}}}));
        const GroundingVerdict verdict = f.verify();
        QCOMPARE(verdict.status, Status::unknown);
        QVERIFY(!verdict.correction);
        // Lessons are for refuted claims, so a failed extraction must not leave one.
        QVERIFY(!QFile::exists(f.lessons));
    }

    void noClaimsIsVerified_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("bare") << u"[]"_s;
        // The Markdown fence around the list has to be taken off before it is parsed.
        QTest::newRow("fenced") << u"```json\n[]\n```"_s;
    }
    void noClaimsIsVerified()
    {
        QFETCH(QString, answer);
        Fixture f;
        f.claims(answer);
        QCOMPARE(f.verify().status, Status::verified);
        QVERIFY(QString::fromUtf8(f.server.requests().first().body).contains(u"You are a claim extractor."_s));
    }

    void fencedClaimsDecodeLikeBareOnes()
    {
        const auto bare = WorkspaceGroundingChecker::decodeClaims(
            u"[{\"kind\": \"line_number\", \"path\": \"a.py\", \"line\": 4, \"symbol\": \"main\"}]"_s);
        const auto fenced = WorkspaceGroundingChecker::decodeClaims(
            u"```json\n[{\"kind\": \"line_number\", \"path\": \"a.py\", \"line\": 4, \"symbol\": \"main\"}]\n```"_s);
        // Both must have decoded before they are dereferenced below.
        QVERIFY(bare && fenced);
        QCOMPARE(fenced->size(), 1);
        QCOMPARE(fenced->first().line, bare->first().line);
        QCOMPARE(fenced->first().symbol, std::optional<QString>(u"main"_s));
    }

    // A workspace that cannot be reached says nothing about the file.
    void unreachableWorkspaceIsNoVerdict_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("file") << u"[{\"kind\": \"file_path\", \"path\": \"/root/notes.txt\"}]"_s;
        QTest::newRow("line") << u"[{\"kind\": \"line_number\", \"path\": \"/root/a.py\", \"line\": 2}]"_s;
    }
    void unreachableWorkspaceIsNoVerdict()
    {
        QFETCH(QString, answer);
        Fixture f;
        OfflineBridge unbootable;
        f.checker.setLinuxBridge(unbootable.bridge.get());
        f.claims(answer);
        const GroundingVerdict verdict = f.verify();
        QCOMPARE(verdict.status, Status::unknown);
        QVERIFY(!verdict.correction);
    }

    // The log holds which tools ran, not what they printed or fetched: a
    // call refutes nothing yet confirms no content either.
    void toolClaimsAgainstTheEventLog_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<int>("secondsAgo");
        QTest::addColumn<int>("status");
        // python_run counts as a command run too, though the correction text names terminal_run.
        QTest::newRow("command, recent run") << kCommandClaim << u"python_run"_s << 5 << int(Status::unknown);
        // At 121 seconds the run is too old to back the claim, while the 5 seconds of the row
        // above are recent enough.
        QTest::newRow("command, stale run") << kCommandClaim << u"terminal_run"_s << 121 << int(Status::failed);
        // Some tool did run, but not one that could have printed command output, so the claim is
        // refuted.
        QTest::newRow("command, no shell") << kCommandClaim << u"web_search"_s << 5 << int(Status::failed);
        QTest::newRow("url, browser") << kUrlClaim << u"browser_open"_s << 5 << int(Status::unknown);
        QTest::newRow("url, no browsing") << kUrlClaim << u"terminal_run"_s << 5 << int(Status::failed);
    }
    void toolClaimsAgainstTheEventLog()
    {
        QFETCH(QString, answer);
        QFETCH(QString, tool);
        QFETCH(int, secondsAgo);
        QFETCH(int, status);
        Fixture f;
        f.toolCall(tool, secondsAgo);
        f.claims(answer);
        QCOMPARE(int(f.verify().status), status);
    }

    void failuresMakeANoteAndALesson()
    {
        Fixture f;
        // Cutting the closing bracket of the first array and the opening one of the second, with a
        // comma between, gives a single array of two claims.
        f.claims(kCommandClaim.chopped(1) + u',' + kUrlClaim.mid(1));
        // 270 letters, a line break and 15 more characters make 286. The lesson turns the break
        // into a space and keeps 280 characters, the 270 and " line two,", before the ellipsis.
        const QString reply = QString(270, u'x') + u"\nline two, three"_s;
        const GroundingVerdict verdict = f.verify(reply);
        QCOMPARE(verdict.status, Status::failed);
        // One bullet for each refuted claim, in the order of the list, with no line break after
        // the last.
        QCOMPARE(verdict.correction,
                 std::optional<QString>(u"\u2022 No recent terminal_run produced any output to back this claim\n"
                                        u"\u2022 No recent browser_* or web_search produced any URL to back this claim"_s));
        const QString lesson = f.lessonText();
        QVERIFY(lesson.startsWith(u"## "_s));
        QVERIFY(lesson.contains(u" \u2014 corrected\n**Original:** "_s + QString(270, u'x') + u" line two,\u2026\n"_s));
        QVERIFY(lesson.endsWith(u"- No recent browser_* or web_search produced any URL to back this claim\n---\n\n"_s));

        f.claims(kCommandClaim);
        QCOMPARE(f.verify().status, Status::failed);
        // The second failure is added after the first instead of replacing it, so two headings are
        // found.
        QCOMPARE(f.lessonText().count(u"## "_s), 2);
    }

    void claimsWithoutBridgeOrLogStayUnverified()
    {
        Fixture f;
        // Takes away the log the fixture set, and no bridge was ever given, so there is nothing to
        // hold these three claims against. That must give unknown, not failed.
        f.checker.setEventStore({});
        f.claims(u"[{\"kind\": \"file_path\", \"path\": \"a.txt\"}, {\"kind\": \"line_number\", \"path\": \"a\", "
                 u"\"line\": 0}, {\"kind\": \"command_output\"}]"_s);
        QCOMPARE(f.verify().status, Status::unknown);
    }

    // File and line claims read from a real workspace.
    void workspaceClaims_data()
    {
        QTest::addColumn<QString>("claim");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("correction");
        const QString file = u"/root/grounding/sample.py"_s;
        QTest::newRow("file exists") << u"{\"kind\": \"file_path\", \"path\": \"%1\"}"_s.arg(file) << int(Status::verified)
                                     << QString();
        QTest::newRow("file missing") << u"{\"kind\": \"file_path\", \"path\": \"/root/nope.txt\"}"_s
                                      << int(Status::failed) << u"\u2022 Path /root/nope.txt does not exist on the VM"_s;
        QTest::newRow("symbol on line")
            << u"{\"kind\": \"line_number\", \"path\": \"%1\", \"line\": 2, \"symbol\": \"main\"}"_s.arg(file)
            << int(Status::verified) << QString();
        // The symbol is looked for beyond the claimed line, so the correction can name the line
        // where it really is, 2 instead of 1.
        QTest::newRow("symbol elsewhere")
            << u"{\"kind\": \"line_number\", \"path\": \"%1\", \"line\": 1, \"symbol\": \"main\"}"_s.arg(file)
            << int(Status::failed) << u"\u2022 `main` is actually at %1:2, not 1"_s.arg(file);
        QTest::newRow("empty last line") << u"{\"kind\": \"line_number\", \"path\": \"%1\", \"line\": 3}"_s.arg(file)
                                         << int(Status::verified) << QString();
        QTest::newRow("out of range") << u"{\"kind\": \"line_number\", \"path\": \"%1\", \"line\": 4}"_s.arg(file)
                                      << int(Status::failed) << u"\u2022 %1 only has 3 lines; 4 is out of range"_s.arg(file);
    }
    void workspaceClaims()
    {
        QFETCH(QString, claim);
        QFETCH(int, status);
        QFETCH(QString, correction);
        TOVIMBLE_REQUIRE_GUEST(guest);
        // Written again for each row, so no row depends on an earlier one or on what the shared
        // guest already holds.
        awaitTask(guest->bridge().writeFile(u"/root/grounding/sample.py"_s, u"import os\ndef main():\n"_s));
        Fixture f;
        f.checker.setLinuxBridge(&guest->bridge());
        f.claims(u"["_s + claim + u"]"_s);
        const GroundingVerdict verdict = f.verify();
        QCOMPARE(int(verdict.status), status);
        // A verified row has no correction at all, which value_or turns into the empty string its
        // column expects.
        QCOMPARE(verdict.correction.value_or(QString()), correction);
    }
};

TOVIMBLE_TEST(GroundingCheckerTest)
#include "GroundingCheckerTest.moc"
