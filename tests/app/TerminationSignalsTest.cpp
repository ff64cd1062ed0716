#include "platform/TerminationSignals.h"

#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>

// SIGTERM and its kin reach the event loop as a notice instead of ending
// the process, and only while the watcher lives.
class TerminationSignalsTest : public QObject {
    Q_OBJECT

private slots:
    void aTerminationSignalBecomesANotice()
    {
        {
            TerminationSignals watcher;
            QSignalSpy received(&watcher, &TerminationSignals::received);
            ::raise(SIGTERM);
            ::raise(SIGHUP);
            QTRY_COMPARE(received.size(), 2);
            QCOMPARE(received.at(0).at(0).toInt(), SIGTERM);
            QCOMPARE(received.at(1).at(0).toInt(), SIGHUP);
        }
        // Gone: the default action is back.
        struct sigaction current {};
        ::sigaction(SIGTERM, nullptr, &current);
        QVERIFY(current.sa_handler == SIG_DFL);
    }
};

TOVIMBLE_TEST(TerminationSignalsTest)
#include "TerminationSignalsTest.moc"
