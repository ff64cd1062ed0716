#include "agent/runner/PhasedTaskRunner.h"
#include "app/AppCoordinator.h"
#include "chat/ChatViewModel.h"
#include "conversation/ConversationStore.h"
#include "core/JsonFile.h"
#include "settings/TovimbleSettings.h"

#include "../chat/ChatTestSupport.h"
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <csignal>

using namespace Qt::StringLiterals;

namespace {

constexpr auto kProvider = ModelProvider::deepseek;

// The text of the request's last user message (the turn's prompt).
QString lastUserText(const QByteArray& body)
{
    const QJsonArray messages = QJsonDocument::fromJson(body).object().value(u"messages"_s).toArray();
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const QJsonObject message = messages.at(i).toObject();
        if (message.value(u"role"_s).toString() != u"user"_s)
            continue;
        const QJsonValue content = message.value(u"content"_s);
        QString text = content.toString();
        for (const QJsonValue& part : content.toArray())
            text += part.toObject().value(u"text"_s).toString();
        return text;
    }
    return QString();
}

// The model of a run whose first review finds an error: the phase's turn
// and its review are answered, the fix is asked for and never answered.
// Once resumed, the review passes. The plan is refused, so the run is one
// phase.
FakeHttpServer::Response answerOfTheRun(const FakeHttpServer::Request& request, bool resumed)
{
    const QString prompt = lastUserText(request.body);
    if (prompt.startsWith(u"[Self-Debug"_s)) {
        FakeHttpServer::Response silent;
        silent.silent = true;
        return silent;
    }
    if (prompt.startsWith(u"[Self-Review"_s)) {
        return resumed ? ProviderFixtures::answer(kProvider, true, {u"REVIEW_PASSED"_s})
                       : ProviderFixtures::answer(kProvider, true, {u"The build fails: "_s, u"error in main.c"_s});
    }
    if (prompt.startsWith(u"[Autonomous Task Runner"_s))
        return ProviderFixtures::answer(kProvider, true, {u"Wrote "_s, u"main.c"_s});
    return FakeHttpServer::Response::json(
        400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"no plans here"_s}, {u"type"_s, u"invalid_request_error"_s}}}});
}

bool asksForTheFix(const FakeHttpServer& server)
{
    const QList<FakeHttpServer::Request> requests = server.requests();
    return std::any_of(requests.cbegin(), requests.cend(),
                       [](const FakeHttpServer::Request& request) { return request.body.contains("[Self-Debug"); });
}

} // namespace

// An "/auto" run of a real app killed with SIGKILL in the middle of a
// phase: what its finished turns said is in the phase's conversation, the
// turn it cut off says so when the app opens the folder again, and the run
// is offered for resuming.
class AutoRunCrashTest : public QObject {
    Q_OBJECT

private slots:
    void aRunKilledMidPhaseKeepsItsFinishedTurns()
    {
        TestDataFolder data;
        FakeHttpServer server;
        const auto resumed = std::make_shared<std::atomic<bool>>(false);
        server.setHandler([resumed](const FakeHttpServer::Request& request) { return answerOfTheRun(request, *resumed); });
        TovimbleSettings settings;
        ProviderFixtures::useFakeProvider(settings, kProvider, server.baseURL(), true);
        QVERIFY(QDir().mkpath(data.appRoot() + u"/v2"_s));
        QVERIFY(writeJsonFile(data.appRoot() + u"/v2/settings.json"_s, settings.toJson()));

        QProcess app;
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QStringLiteral(TOVIMBLE_CHAT_PROBE_PATH), {u"/auto Build the site"_s});
        QVERIFY(app.waitForStarted(10000));
        const auto ended = qScopeGuard([&app] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished(10000);
            }
        });
        // Two turns have finished (the phase's and its review), and the fix's
        // turn waits on the model.
        QVERIFY(waitUntil([&] { return asksForTheFix(server) || app.state() == QProcess::NotRunning; },
                          "the fix's request", 120000));
        QCOMPARE(app.state(), QProcess::Running);
        ::kill(pid_t(app.processId()), SIGKILL);
        QVERIFY(app.waitForFinished(20000));
        QCOMPARE(app.exitStatus(), QProcess::CrashExit);

        // The folder opened again.
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        QVERIFY(waitUntil([&] { return chat.hasLoadedConversations(); }, "the conversation list"));
        std::optional<Conversation> phase;
        for (const Conversation& stored : coordinator.conversationStore()->loadAll()) {
            if (ChatFixture::lines(stored).join(u'\n').contains(u"[Autonomous Task Runner"_s))
                phase = stored;
        }
        QVERIFY(phase);
        const QStringList lines = ChatFixture::lines(*phase);
        const auto at = [&lines](qsizetype index) { return index < lines.size() ? lines.at(index) : QString(); };
        QVERIFY2(lines.size() == 7, qPrintable(lines.join(u" | "_s)));
        QVERIFY(at(0).startsWith(u"system: Started autonomous task: Build the site"_s));
        QVERIFY(at(1).startsWith(u"user: [Autonomous Task Runner — Phase 1 of 1]"_s));
        QCOMPARE(at(2), u"assistant: Wrote main.c"_s);
        QVERIFY(at(3).startsWith(u"user: [Self-Review — Phase 1]"_s));
        QCOMPARE(at(4), u"assistant: The build fails: error in main.c"_s);
        QVERIFY(at(5).startsWith(u"user: [Self-Debug — Phase 1, Attempt 1/3]"_s));
        QCOMPARE(at(6), u"system: ⚠️ The reply was cut off: the app ended before it was finished."_s);

        // The launch offers the run again, at the phase it was in.
        const QVariantMap offer = chat.pendingResumeOffer();
        QVERIFY2(!offer.isEmpty(), "no resume offer");
        QCOMPARE(offer.value(u"originalRequest"_s).toString(), u"Build the site"_s);
        const QVariantList tasks = offer.value(u"tasks"_s).toList();
        QCOMPARE(tasks.size(), 1);
        QVERIFY(tasks.first().toMap().value(u"isCurrent"_s).toBool());

        // Resumed, the phase begins again in its conversation and the run
        // ends; nothing is offered any more.
        *resumed = true;
        chat.resumePendingAutonomousRun();
        QVERIFY(chat.pendingResumeOffer().isEmpty());
        PhasedTaskRunner& runner = *coordinator.taskRunner();
        QVERIFY(waitUntil([&] { return runner.state().kind == TaskRunnerState::Kind::completed; }, "the resumed run's end",
                          60000));
        ConversationStore& store = *coordinator.conversationStore();
        QVERIFY(waitUntil([&] { return store.asyncOperationsUnderWay() == 0; }, "the run's saves"));
        const QStringList after = ChatFixture::lines(store.load(phase->id).value_or(Conversation()));
        QVERIFY2(after.size() == 11 && after.mid(0, 7) == lines, qPrintable(after.join(u" | "_s)));
        QVERIFY(after.at(7).startsWith(u"user: [Autonomous Task Runner — Phase 1 of 1]"_s));
        QCOMPARE(after.at(8), u"assistant: Wrote main.c"_s);
        QVERIFY(after.at(9).startsWith(u"user: [Self-Review — Phase 1]"_s));
        QCOMPARE(after.at(10), u"assistant: REVIEW_PASSED"_s);
        QVERIFY(!QFileInfo::exists(data.appRoot() + u"/v2/TaskRunnerSnapshot.json"_s));
    }
};

TOVIMBLE_TEST(AutoRunCrashTest)
#include "AutoRunCrashTest.moc"
