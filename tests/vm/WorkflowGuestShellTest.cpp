/*
 * Runs each shared workflow shell row in the real guest and checks that text from an earlier step
 * stays plain data. The row's command and text go through runShellStep, which reaches the guest by
 * the shell lambda; the lambda turns a guest result into output and a success flag. The guest
 * outlives a row, so each row makes its own folder and removes it before the checks that could end
 * the test.
 */
#include "../automation/WorkflowTestSupport.h"

#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "core/UuidText.h"
#include "vm/bridge/LinuxBridge.h"

#include <QTest>

using namespace Qt::StringLiterals;

// A workflow step's command filled with an earlier step's output, run by the
// real guest's bash the way its commands run, each in a folder of its own.
class WorkflowGuestShellTest : public QObject {
    Q_OBJECT

private slots:
    void outputsNeitherRunNorBecomeOptionsInTheGuest_data() { addWorkflowShellRows(); }

    void outputsNeitherRunNorBecomeOptionsInTheGuest()
    {
        QFETCH(QString, command);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge* bridge = &guest->bridge();
        const QString folder = u"/tmp/workflow-"_s + uuidText(QUuid::createUuid()).left(8).toLower();
        QCOMPARE(awaitTask(bridge->exec(u"mkdir -p \"$1\""_s, {folder}, 20), 60000).exitCode, 0);
        const WorkflowShell shell = [bridge, folder](QString line) -> QCoro::Task<std::pair<QString, bool>> {
            // A failed cd ends the script with 97, so the line never runs in another folder. The
            // line break keeps operators in the line from joining the cd.
            QCoro::Task<GuestCommandResult> running =
                bridge->exec(u"cd "_s + folder + u" || exit 97\n"_s + line, 30);
            const GuestCommandResult result = co_await running;
            co_return std::pair{result.output, result.exitCode == 0};
        };
        const ShellRun run = runShellStep(shell, command, text);
        // Text that ran as a command shows up as a file named pwned. The semicolon lets rm run
        // whether or not that file exists.
        const GuestCommandResult written =
            awaitTask(bridge->exec(u"test -e \"$1/pwned\" && echo written; rm -rf \"$1\""_s, {folder}, 20), 60000);
        QCOMPARE(written.output.trimmed(), QString());
        checkWorkflowShellRun(run, expected);
    }
};

TOVIMBLE_TEST(WorkflowGuestShellTest)
#include "WorkflowGuestShellTest.moc"
