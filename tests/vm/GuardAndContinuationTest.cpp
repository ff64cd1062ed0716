/*
 * Checks destructiveCommandReason against a table of shell commands, and checks how
 * OnceResumeContinuation settles the QFuture handed out by it. The table pairs a command with the
 * exact reason text expected, so rewording a reason in the guard fails here. The continuation
 * tests take the future before anything is resumed, then resume twice, race two errors or let the
 * continuation go out of scope, and read the outcome from waitForFinished(), which rethrows a
 * stored exception. No test runs a command; the guard only receives its text.
 */
#include "TestRegistry.h"

#include "vm/guest/OnceResumeContinuation.h"
#include "vm/shell/DestructiveCommandGuard.h"

#include <QFutureWatcher>
#include <QTest>

#include <stdexcept>
#include <thread>

// The destructive-command guard and the one-shot continuation.
class GuardAndContinuationTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this first, then runs the slot named without _data once per row. An empty
    // reason means the guard must stay silent, so those rows guard against false alarms and fix
    // where a pattern ends.
    void destructiveCommandsAreRecognised_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reason");
        const QString root = QStringLiteral("Recursive force-delete of root filesystem");
        QTest::newRow("rm -rf /") << "rm -rf /" << root;
        QTest::newRow("upper case, sudo") << "sudo RM -RF /" << root;
        QTest::newRow("flags reversed, then more") << "rm -fr / ; echo done" << root;
        QTest::newRow("root glob") << "rm -rf /*" << root;
        QTest::newRow("inside sh -c") << "sh -c 'rm -rf /'" << root;
        QTest::newRow("inside eval") << "eval \"rm -rf /\"" << root;
        QTest::newRow("below the root") << "rm -rf /tmp/build" << "";
        QTest::newRow("separate flags") << "rm -r -f /" << "";
        QTest::newRow("home by tilde") << "rm -rf ~" << "";
        QTest::newRow("option after the slash") << "rm -rf / --no-preserve-root" << "";
        QTest::newRow("mkfs.ext4") << "mkfs.ext4 /dev/vdb" << "Filesystem format command";
        QTest::newRow("mkfs alone") << "mkfs /dev/vdb" << "";
        QTest::newRow("dd zero first") << "dd if=/dev/zero bs=1M of=/dev/vda" << "Raw disk overwrite";
        QTest::newRow("dd target first") << "dd of=/dev/sda if=/dev/zero" << "Raw disk overwrite";
        QTest::newRow("fork bomb") << ":(){ :|:& };:" << "Fork bomb";
        QTest::newRow("redirect to vda") << "echo x > /dev/vda" << "Direct write to block device";
        QTest::newRow("redirect to sdb") << "echo x > /dev/sdb" << "";
        // An absolute path below the root is enough together with mode 777, although the reason
        // speaks of root; mode 755 passes even on "/" itself.
        QTest::newRow("chmod 777 below root") << "chmod -R 777 /srv" << "Recursive permission change on root";
        QTest::newRow("chmod 755 root") << "chmod -R 755 /" << "";
        QTest::newRow("chown absolute") << "chown -R user:user /home" << "Recursive ownership change on root";
        QTest::newRow("chown relative") << "chown -R user build" << "";
        QTest::newRow("iptables -F") << "iptables -F" << "Flushing iptables firewall rules";
        QTest::newRow("iptables --flush") << "iptables --flush OUTPUT" << "Flushing iptables firewall rules";
        QTest::newRow("policy accept") << "iptables -P OUTPUT ACCEPT" << "Changing iptables default policy";
        QTest::newRow("policy drop") << "iptables -P OUTPUT DROP" << "";
        const QString flush = QStringLiteral("Flushing iptables firewall rules");
        const QString change = QStringLiteral("Changing iptables firewall rules");
        const QString nft = QStringLiteral("Changing nftables firewall rules");
        // From here on, other options, their values or a path prefix stand around the operation,
        // which must still be found: "-w 5 --flush" and the cluster "-vF" both count as a flush.
        QTest::newRow("wait, then flush") << "iptables -w -F" << flush;
        QTest::newRow("table, then flush") << "iptables -t filter -F" << flush;
        QTest::newRow("flush in a cluster") << "iptables -vF OUTPUT" << flush;
        QTest::newRow("ip6tables flush") << "ip6tables -F" << flush;
        QTest::newRow("legacy flush by path") << "/usr/sbin/iptables-legacy -w 5 --flush" << flush;
        QTest::newRow("delete a rule") << "iptables -D OUTPUT -d 10.0.2.0/24 -j DROP" << change;
        QTest::newRow("delete by number") << "sudo iptables -w -D OUTPUT 1" << change;
        QTest::newRow("insert accept") << "iptables -I OUTPUT 1 -j ACCEPT" << change;
        QTest::newRow("append accept") << "iptables --append OUTPUT -j ACCEPT" << change;
        QTest::newRow("replace") << "iptables -R OUTPUT 3 -j ACCEPT" << change;
        QTest::newRow("delete chains") << "iptables -X" << change;
        // For a policy the target decides: ACCEPT is reported, while the DROP row above is not.
        QTest::newRow("policy accept, waiting") << "iptables -w -P OUTPUT ACCEPT" << "Changing iptables default policy";
        QTest::newRow("policy accept, long") << "iptables --policy OUTPUT ACCEPT" << "Changing iptables default policy";
        QTest::newRow("restore") << "iptables-restore < /tmp/open.rules" << change;
        QTest::newRow("after another command") << "true && iptables -t filter -D OUTPUT 2" << change;
        QTest::newRow("nft flush") << "nft flush ruleset" << nft;
        QTest::newRow("nft delete") << "nft delete table ip filter" << nft;
        QTest::newRow("nft file") << "nft -f /tmp/open.nft" << nft;
        QTest::newRow("nft in sh -c") << "sh -c 'nft flush ruleset'" << nft;
        QTest::newRow("listing rules") << "iptables -S OUTPUT; iptables -L -n -v; nft list ruleset" << "";
        // Same arguments as the "delete a rule" row except for the operation, -C in place of -D,
        // so the verdict has to hang on that letter.
        QTest::newRow("checking a rule") << "iptables -C OUTPUT -d 10.0.2.0/24 -j DROP" << "";
        QTest::newRow("word containing nft") << "cat /etc/nftables.conf" << "";
    }
    void destructiveCommandsAreRecognised()
    {
        QFETCH(QString, command);
        QFETCH(QString, reason);
        const std::optional<QString> found = destructiveCommandReason(command);
        // No reason becomes a null QString, which compares equal to the empty one in the table.
        QCOMPARE(found.value_or(QString()), reason);
    }

    void theFirstResumptionWins()
    {
        OnceResumeContinuation continuation;
        QFuture<void> future = continuation.future();
        continuation.resume();
        // Had this error replaced the first result, waitForFinished() below would rethrow it and
        // the test would fail.
        continuation.resumeThrowing(std::make_exception_ptr(std::runtime_error("late")));
        continuation.resume();
        future.waitForFinished();  // returns normally: the error was dropped
    }

    void concurrentErrorsArriveOnce()
    {
        OnceResumeContinuation continuation;
        QFuture<void> future = continuation.future();
        std::thread a([&] { continuation.resumeThrowing(std::make_exception_ptr(std::runtime_error("a"))); });
        std::thread b([&] { continuation.resumeThrowing(std::make_exception_ptr(std::runtime_error("b"))); });
        // Both joins come before the wait and before the scope ends: the lambdas hold the
        // continuation by reference, and destroying a joinable std::thread terminates the program.
        a.join();
        b.join();
        try {
            future.waitForFinished();
            QFAIL("no error arrived");
        } catch (const std::runtime_error& error) {
            // Either thread may win the race, so both texts are accepted. The QByteArray makes
            // this a comparison of contents; what() == "a" would compare pointers.
            QVERIFY(QByteArray(error.what()) == "a" || QByteArray(error.what()) == "b");
        }
    }

    void aReleasedContinuationCancelsItsWaiter()
    {
        // Declared outside the block so that it outlives the continuation, which is destroyed
        // there without being resumed. Its destruction has to finish the future with Cancelled, or
        // the wait below would never return.
        QFuture<void> future;
        {
            OnceResumeContinuation continuation;
            future = continuation.future();
        }
        QVERIFY_THROWS_EXCEPTION(OnceResumeContinuation::Cancelled, future.waitForFinished());
    }
};

TOVIMBLE_TEST(GuardAndContinuationTest)
#include "GuardAndContinuationTest.moc"
