#include "ChatTestSupport.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QProcess>

using namespace Qt::StringLiterals;

namespace {

// A turn that waits on the card of a call that needs approval.
void startTurnOnACard(ChatFixture& chat)
{
    chat.addTools();
    chat.server.enqueue(chat.answer(
        {}, {ProviderFixtures::ToolCallFixture{u"call_1"_s, u"files_write"_s, R"({"path":"/root/notes.txt"})", 2}}));
    chat.server.enqueue(chat.answer({u"Done."_s}));
    chat.type(u"Save my notes"_s);
    QTRY_COMPARE(chat.vm->toolApprovals()->count(), 1);
}

} // namespace

// Functions that leave the chat's turn running, each in its own way; a
// process of its own runs them (the turns they leave crashed the area).
class ProbeChatTurnsLeftRunning : public QObject {
    Q_OBJECT
private slots:
    void aWaitForTheTurnRunsOut()
    {
        ChatFixture chat;
        startTurnOnACard(chat);
        chat.waitForIdle(50);
        QFAIL("not reached: the wait for the turn ran out");
    }
    void aReplyNeverComes()
    {
        ChatFixture chat;
        FakeHttpServer::Response silent;
        silent.silent = true;
        chat.server.enqueue(silent);
        chat.type(u"Hello"_s);
        QTRY_VERIFY(chat.vm->isProcessing());
        chat.waitForIdle(50);
        QFAIL("not reached: the wait for the turn ran out");
    }
    void aCheckFailsWhileACardWaits()
    {
        ChatFixture chat;
        startTurnOnACard(chat);
        QCOMPARE(chat.vm->toolApprovals()->count(), 2);
    }
    void aWaitInAFixtureDestructorRunsOut()
    {
        struct Rig {
            ChatFixture chat;
            ~Rig()
            {
                const TeardownScope teardown;
                chat.waitForIdle(50);
            }
        } rig;
        startTurnOnACard(rig.chat);
    }
    // A whole turn after them, in a fixture of its own.
    void aTurnAfterThem()
    {
        ChatFixture chat;
        chat.server.enqueue(chat.answer({u"Hi there."_s}));
        chat.type(u"Hello"_s);
        chat.waitForIdle();
        QCOMPARE(chat.vm->activeConversation()->messages.last().text, u"Hi there."_s);
    }
};
TOVIMBLE_TEST_PROBE(ProbeChatTurnsLeftRunning)

// The chat fixture's waits fail their function alone: a turn a failed
// function left running stops before the fixture's stores go, and the
// functions after it run.
class ChatFixtureTeardownTest : public QObject {
    Q_OBJECT

private slots:
    void aTurnLeftRunningFailsOnlyItsFunction_data()
    {
        QTest::addColumn<QByteArray>("line");
        const QByteArray ranOut = " waitUntil: the turn's end did not come within 50 ms";
        QTest::newRow("card left waiting") << "FAIL!  : ProbeChatTurnsLeftRunning::aWaitForTheTurnRunsOut()" + ranOut;
        QTest::newRow("reply never comes") << "FAIL!  : ProbeChatTurnsLeftRunning::aReplyNeverComes()" + ranOut;
        QTest::newRow("failed check") << QByteArray("FAIL!  : ProbeChatTurnsLeftRunning::aCheckFailsWhileACardWaits() "
                                                    "Compared values are not the same");
        QTest::newRow("fixture's destructor")
            << "FAIL!  : ProbeChatTurnsLeftRunning::aWaitInAFixtureDestructorRunsOut()" + ranOut;
        QTest::newRow("turn after them") << QByteArray("PASS   : ProbeChatTurnsLeftRunning::aTurnAfterThem()");
        QTest::newRow("totals") << QByteArray("Totals: 3 passed, 4 failed");
    }
    void aTurnLeftRunningFailsOnlyItsFunction()
    {
        QFETCH(QByteArray, line);
        static const QByteArray output = [] {
            QProcess probe;
            probe.setProcessChannelMode(QProcess::MergedChannels);
            probe.start(QCoreApplication::applicationFilePath(), {u"--class=ProbeChatTurnsLeftRunning"_s});
            probe.waitForFinished(300000);
            return probe.readAll() + "\nexit " + QByteArray::number(probe.exitStatus()) + ' '
                + QByteArray::number(probe.exitCode());
        }();
        QVERIFY2(output.contains(line), output);
        QVERIFY2(output.endsWith("\nexit 0 1"), output);
        QVERIFY2(!output.contains("not reached") && !output.contains("Received signal"), output);
    }
};

TOVIMBLE_TEST(ChatFixtureTeardownTest)
#include "ChatFixtureTeardownTest.moc"
