#include "TestRegistry.h"

#include "vm/desktop/VMState.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

// The workspace state as a turn writes it: activity log, agent status and
// the calls captured in shadow mode.
class VMStateTest : public QObject {
    Q_OBJECT

private slots:
    void theActivityLogKeepsTheNewest500()
    {
        VMState state;
        QSignalSpy changed(&state, &VMState::activityLogChanged);
        for (int i = 0; i < 503; ++i)
            state.logActivity(VMActivityKind::toolCalled, u"terminal"_s, QString::number(i), u"detail"_s);
        QCOMPARE(changed.count(), 503);
        QCOMPARE(state.activityLog().size(), 500);
        QCOMPARE(state.activityLog().first().title, u"3"_s);
        QCOMPARE(state.activityLog().last().title, u"502"_s);
        QVERIFY(state.activityLog().last().kind == VMActivityKind::toolCalled);
        QCOMPARE(state.activityLog().last().appID, std::optional<QString>(u"terminal"_s));
        QVERIFY(state.activityLog().first().id != state.activityLog().last().id);

        state.logActivity(VMActivityKind::userAction, std::nullopt, u"Opened Files"_s, {});
        QCOMPARE(state.activityLog().last().appID, std::nullopt);
    }

    void shadowCallsAreCapturedOnlyWhileShadowModeIsOn()
    {
        VMState state;
        const ToolCall call{u"c1"_s, u"files_write"_s, {}};
        state.recordShadowCall(call, u"Write a file"_s);
        QVERIFY(state.pendingShadowCalls().isEmpty());

        state.setShadowMode(true);
        state.recordShadowCall(call, u"Write a file"_s);
        QCOMPARE(state.pendingShadowCalls().size(), 1);
        QCOMPARE(state.pendingShadowCalls().first().call, call);
        QCOMPARE(state.pendingShadowCalls().first().description, u"Write a file"_s);

        // Turning it off keeps the run; turning it on again starts a new one.
        state.setShadowMode(false);
        QCOMPARE(state.pendingShadowCalls().size(), 1);
        state.setShadowMode(true);
        QVERIFY(state.pendingShadowCalls().isEmpty());
    }

    void turnStateIsPublished()
    {
        VMState state;
        QSignalSpy conversationChanged(&state, &VMState::currentConversationIDChanged);
        QSignalSpy agentChanged(&state, &VMState::agentStateChanged);
        const QUuid id = QUuid::createUuid();
        state.setCurrentConversationID(id);
        state.setCurrentConversationID(id);
        state.setCurrentConversationID(std::nullopt);
        QCOMPARE(conversationChanged.count(), 2);

        const VMAgentState working{VMAgentStatus::working, u"Running a tool"_s, u"terminal"_s, std::nullopt, 0,
                                   QDateTime::currentDateTimeUtc()};
        state.setAgentState(working);
        state.setAgentState(working);
        QCOMPARE(agentChanged.count(), 1);
        QCOMPARE(state.agentState(), working);
    }

    void activityKindsKeepTheirNames()
    {
        QCOMPARE(allVMActivityKinds().size(), 11u);
        for (VMActivityKind kind : allVMActivityKinds())
            QVERIFY(vmActivityKindFromString(toString(kind)) == kind);
        QCOMPARE(toString(VMActivityKind::fileModified), u"fileModified"_s);
        QVERIFY(!vmActivityKindFromString(u"nonsense"));
    }
};

TOVIMBLE_TEST(VMStateTest)
#include "VMStateTest.moc"
