/*
 * Checks what the assistant service reports about itself between and around model requests: its
 * state at rest, the kind and label it derives for a tool call, and the copy of its activity that
 * a workspace receives. No turn is run here. Each slot builds its own TurnFixture where it needs a
 * service, so no state passes between slots. The table-driven slots take their rows from the
 * function of the same name ending in _data, which Qt Test calls first.
 */
#include "TurnCollaboratorFakes.h"
#include "TurnTestSupport.h"

#include "TestRegistry.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

class AssistantServiceStateTest : public QObject {
    Q_OBJECT

private slots:
    void aNewServiceIsAtRest()
    {
        // The time stamp is expected to be set while the fixture is built, between these two
        // readings. The extra millisecond on either side leaves room for rounding.
        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
        TurnFixture fixture;
        const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
        const AssistantService& service = fixture.service;
        QVERIFY(!service.isProcessing());
        QCOMPARE(service.streamingText(), QString());
        QVERIFY(!service.streamingMetrics());
        QCOMPARE(service.sessionTokenTotal(), 0);
        QCOMPARE(service.currentActivity(), QString());
        QVERIFY(service.lastActivityAt() >= before && service.lastActivityAt() <= after);
        QCOMPARE(service.toolExecutionTimeout(), 60.0);
        QCOMPARE(service.maxTokensPerConversation(), 999'999'999);
        QCOMPARE(service.maxLoopsPerSend(), 15);
        QVERIFY(!service.forceComplexClassification());
        QVERIFY(!service.eventTag());
        QCOMPARE(service.lastSystemPromptSnapshot(), QString());
        QVERIFY(!service.currentReplayBuilder());
    }

    void toolKindsFollowTheName_data()
    {
        QTest::addColumn<QString>("toolName");
        QTest::addColumn<QString>("kind");
        QTest::newRow("list") << u"files_list"_s << u"searching"_s;
        QTest::newRow("write") << u"files_write"_s << u"writing"_s;
        QTest::newRow("navigate") << u"browser_navigate"_s << u"working"_s;
        QTest::newRow("exec") << u"linux_exec"_s << u"working"_s;
        // The name holds both "search" and "write", and searching has to win, so the order in
        // which the kinds are tried matters.
        QTest::newRow("search before write") << u"search_and_write"_s << u"searching"_s;
        QTest::newRow("case matters") << u"Files_READ"_s << u"working"_s;
    }
    void toolKindsFollowTheName()
    {
        QFETCH(QString, toolName);
        QFETCH(QString, kind);
        QCOMPARE(toString(AssistantService::toolActivityKind(toolName)), kind);
    }

    void toolLabels_data()
    {
        QTest::addColumn<QString>("toolName");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("label");
        // When a provider knows the tool, its label is used as it is. The other rows expect a
        // label built from the tool's name and one argument.
        QTest::newRow("the provider's own label") << u"files_read"_s << u"{}"_s << u"Label of files_read"_s;
        // The command has 45 characters, "echo " and 40 digits. The label keeps the first 40, so
        // 35 digits remain, and then adds an ellipsis.
        QTest::newRow("a long command") << u"shell_exec"_s << u"{\"command\":\"echo 0123456789012345678901234567890123456789\"}"_s
                                        << u"Shell Exec echo 01234567890123456789012345678901234…"_s;
        QTest::newRow("a short command") << u"shell_exec"_s << u"{\"command\":\"ls\"}"_s << u"Shell Exec ls"_s;
        // Each word of the name gets a capital and loses its other capitals, so "OPEN" becomes
        // "Open".
        QTest::newRow("a path's last part") << u"notes_OPEN_file"_s << u"{\"path\":\"/root/notes/today.md\"}"_s
                                            << u"Notes Open File today.md"_s;
        // The closing slash must not leave an empty last part.
        QTest::newRow("a folder path") << u"dir_show"_s << u"{\"path\":\"/root/notes/\"}"_s << u"Dir Show notes"_s;
        QTest::newRow("an address") << u"web_fetch"_s << u"{\"url\":\"https://example.org/a\"}"_s
                                    << u"Web Fetch https://example.org/a"_s;
        // An argument of the wrong type is passed over, which leaves the name alone.
        QTest::newRow("a number is no path") << u"shell_exec"_s << u"{\"path\":7}"_s << u"Shell Exec"_s;
    }
    void toolLabels()
    {
        QFETCH(QString, toolName);
        QFETCH(QString, arguments);
        QFETCH(QString, label);
        TurnFixture fixture;
        const ToolCall call{u"id"_s, toolName,
                            toolValueObjectFromJson(QJsonDocument::fromJson(arguments.toUtf8()).object())};
        QCOMPARE(fixture.service.toolActivityLabel(call), label);
    }

    void activityIsMirroredToTheWorkspace()
    {
        TurnFixture fixture;
        auto desktop = std::make_shared<FakeDesktopState>();
        fixture.service.collaborators().vmState = desktop;
        QSignalSpy stamped(&fixture.service, &AssistantService::lastActivityAtChanged);
        fixture.service.setActivity(VMAgentStatus::writing, u"Files Write a.txt"_s, u"files"_s);
        QCOMPARE(stamped.size(), 1);
        QCOMPARE(desktop->agentStates.size(), 1);
        // This refers into the fake's list, so it may be read only until the next setActivity call
        // or the reset below.
        const VMAgentState& state = desktop->agentStates.first();
        QVERIFY(state.status == VMAgentStatus::writing);
        QCOMPARE(state.currentTask, u"Files Write a.txt"_s);
        QCOMPARE(state.currentAppID, std::optional<QString>(u"files"_s));
        QVERIFY(!state.currentFilePath);
        QCOMPARE(state.progress, 0.0);
        // Both sides must carry the same time stamp, not two readings of the clock taken one after
        // the other.
        QCOMPARE(state.lastUpdated, fixture.service.lastActivityAt());
        QCOMPARE(fixture.service.currentActivity(), QString());  // callers set that themselves

        // A workspace that is gone is skipped.
        desktop.reset();
        fixture.service.setActivity(VMAgentStatus::idle, QString());
        // The service still stamps its own activity when there is no workspace to tell.
        QCOMPARE(stamped.size(), 2);
    }
};

// The moc file is included below because a class with Q_OBJECT that is declared in a .cpp file
// needs its generated code in the same file.
TOVIMBLE_TEST(AssistantServiceStateTest)
#include "AssistantServiceStateTest.moc"
