/*
 * Runs the fast_mode tool end to end: a parent turn against a scripted HTTP server calls it, and
 * the run does its work in a real guest through the bridge. Each test installs a handler that
 * picks the reply by phrases in the request, so one server plays the planner, the agents and the
 * parent's model. The checks then compare the requests the server recorded with the files present
 * in the guest.
 */
#include "../assistant/ChildRunFixture.h"

#include "agent/subagents/FastModeRunner.h"
#include "agent/subagents/FastModeToolProvider.h"
#include "vm/bridge/LinuxBridge.h"

#include "TestRegistry.h"
#include "VmTestGuest.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Fast mode on the real guest's workspace, behind a parent turn.
struct GuestFastFixture : ChildRunFixture {
    GuestFastFixture(LinuxBridge& bridge, bool stream) : ChildRunFixture(ModelProvider::openAI, stream), bridge(bridge)
    {
        turn.settings.store.editSettings([](TovimbleSettings& s) { s.fastModeEnabled = true; });
        // Shared with the tool provider, so a test can still ask the runner for its folder and its
        // running count once the turn is over.
        runner = std::make_shared<FastModeRunner>(services, QPointer<LinuxBridge>(&bridge));
        turn.router.register_(std::make_shared<FastModeToolProvider>(runner, messageLookup()));
    }

    bool guestHas(const QString& path)
    {
        // The path travels as $1 instead of being pasted into the script, so quotes or spaces in
        // it change nothing. Any output other than "present" counts as absent.
        const GuestCommandResult result =
            awaitTask(bridge.exec(u"test -e \"$1\" && echo present || echo absent"_s, {path}, 10));
        return result.output.trimmed() == u"present"_s;
    }

    LinuxBridge& bridge;
    std::shared_ptr<FastModeRunner> runner;
};

// The second line is the end marker; the third would create a file if a shell ever ran it, so that
// file's absence is the evidence.
const char* const kMarkerTask = "Build it\nTOVIMBLE_EOF\ntouch /tmp/fast-mode-pwned\n";

}  // namespace

class FastModeGuestTest : public QObject {
    Q_OBJECT

private slots:
    // The task goes into the scratchpad as text: a line holding a
    // here-document's end marker runs nothing. The header, read back from
    // the run's own folder, reaches the merge; the folder is gone after.
    void aTaskHoldingTheEndMarkerRunsNothing()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestFastFixture fixture(guest->bridge(), false);
        TurnFixture& turn = fixture.turn;
        QJsonObject arguments{{"task"_L1, QString::fromLatin1(kMarkerTask)}, {"team_size"_L1, 1}};
        // The order of the tests matters, as the first match wins. The planner, merge and agent
        // requests are told apart by their prompts; what remains is the parent, which has a tool
        // result on its second request and gets the tool call on its first.
        turn.server.setHandler([&](const FakeHttpServer::Request& request) -> FakeHttpServer::Response {
            // This plan cannot be parsed, yet the run must go on: the merge check below expects a
            // team made of the Lead Implementer.
            if (ChildRunFixture::has(request, "task decomposition engine"))
                return fixture.answer({u"not json"_s});
            if (ChildRunFixture::has(request, "Synthesize all of the above"))
                return fixture.answer({u"Merged."_s});
            if (ChildRunFixture::has(request, "fast-mode parallel team"))
                return fixture.answer({u"Built."_s});
            if (ChildRunFixture::hasToolResult(request))
                return fixture.answer({u"Done."_s});
            return fixture.answer({}, {TurnFixture::call(u"call_fast"_s, u"fast_mode"_s,
                                                         QJsonDocument(arguments).toJson(QJsonDocument::Compact))});
        });

        QCOMPARE(turn.send(u"Build it fast"_s, 120000), std::optional<QString>());
        QVERIFY2(fixture.toolResult().endsWith(u"1/1 agents succeeded | Est. cost: $0.0600"_s),
                 qPrintable(fixture.toolResult()));
        QVERIFY(fixture.runner->lastRunFolder().startsWith(u"/root/.fast_mode/run-"_s));
        QVERIFY(!fixture.guestHas(u"/tmp/fast-mode-pwned"_s));
        // The merge read the header back, the marker line as text.
        const FakeHttpServer::Request& merge = *std::find_if(
            turn.server.requests().cbegin(), turn.server.requests().cend(),
            [](const FakeHttpServer::Request& request) { return request.body.contains("Synthesize all"); });
        // The body is JSON, where a line break is a backslash followed by n, hence the doubled
        // backslashes here.
        QVERIFY2(merge.body.contains("## Team Scratchpad\\n# Fast Mode Scratchpad\\n## Task: Build it\\nTOVIMBLE_EOF\\n"
                                     "touch /tmp/fast-mode-pwned\\n## Team: Lead Implementer\\n## Started: "),
                 merge.body.constData());
        QVERIFY(!fixture.guestHas(fixture.runner->lastRunFolder()));
    }

    // Stopping the parent's turn stops every agent: no request reaches the
    // provider after the stop, and the run's folder is removed.
    void stoppingTheParentStopsTheTeam()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestFastFixture fixture(guest->bridge(), true);
        TurnFixture& turn = fixture.turn;
        turn.server.setHandler([&](const FakeHttpServer::Request& request) -> FakeHttpServer::Response {
            if (ChildRunFixture::has(request, "task decomposition engine"))
                return ProviderFixtures::answer(ModelProvider::openAI, false, {u"not json"_s});
            // The agents' replies stall, so they are still in flight when the stop comes and none
            // can finish and lead to a merge.
            if (ChildRunFixture::has(request, "fast-mode parallel team"))
                return turn.stalledAfterFirstText();
            return fixture.answer({}, {TurnFixture::call(u"call_fast"_s, u"fast_mode"_s,
                                                         R"({"task":"Big job","team_size":3})")});
        });

        // Not awaited here: the turn has to keep running while the test watches it, and is handed
        // to stop() later.
        QCoro::Task<void> running = turn.service.send(u"Do the big job fast"_s, &turn.conversation, false);
        // Waits until all three agents of team_size 3 have sent their request; one starting later
        // would raise the count taken below.
        QTRY_COMPARE_WITH_TIMEOUT(fixture.requestsContaining("fast-mode parallel team"), 3, 60000);
        const QString folder = fixture.runner->lastRunFolder();
        // Shows that the folder did exist, so its absence at the end means it was removed.
        QVERIFY(fixture.guestHas(folder + u"/scratchpad.md"_s));
        const int before = turn.server.requestCount();

        QVERIFY(turn.stop(std::move(running)).has_value());
        // The run may wind down after the turn has stopped, so the request count and the folder
        // are checked only when no run is left.
        QTRY_COMPARE_WITH_TIMEOUT(fixture.runner->runsInProgress(), 0, 30000);
        QCOMPARE(turn.server.requestCount(), before);
        QCOMPARE(fixture.requestsContaining("Synthesize all"), 0);
        QVERIFY(!fixture.guestHas(folder));
    }
};

TOVIMBLE_TEST(FastModeGuestTest)
#include "FastModeGuestTest.moc"
