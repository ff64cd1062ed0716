#include "LogCapture.h"
#include "TestRegistry.h"

#include <QScopeGuard>
#include <QTest>

#include <memory>
#include <optional>

namespace {

// The lines the handler installed before the captures was given.
QStringList& passedOn()
{
    static QStringList lines;
    return lines;
}

void recordPassedOn(QtMsgType, const QMessageLogContext&, const QString& message)
{
    passedOn().append(message);
}

// One capture, or one inside another.
void addNestings()
{
    QTest::addColumn<bool>("nested");
    QTest::newRow("one capture") << false;
    QTest::newRow("one inside another") << true;
}

} // namespace

// A test's log capture takes every line and still hands each on: QtTest's
// expected messages are met inside it, whether one capture is open or two.
class LogCaptureTest : public QObject {
    Q_OBJECT

private slots:
    void anExpectedMessageIsMetInsideACapture_data() { addNestings(); }

    void anExpectedMessageIsMetInsideACapture()
    {
        QFETCH(bool, nested);
        LogCapture outer;
        std::optional<LogCapture> inner;
        if (nested)
            inner.emplace();
        QTest::ignoreMessage(QtWarningMsg, "an expected line");
        qWarning("an expected line");
        const LogCapture& capture = nested ? *inner : outer;
        QCOMPARE(capture.count(QStringLiteral("default"), QStringLiteral("an expected line")), 1);
    }

    void everyLineGoesOnToTheHandlerBefore_data() { addNestings(); }

    void everyLineGoesOnToTheHandlerBefore()
    {
        QFETCH(bool, nested);
        passedOn().clear();
        const QtMessageHandler testsOwn = qInstallMessageHandler(&recordPassedOn);
        const auto restore = qScopeGuard([testsOwn] { qInstallMessageHandler(testsOwn); });
        {
            LogCapture outer;
            qInfo("first");
            {
                std::optional<LogCapture> inner;
                if (nested)
                    inner.emplace();
                qInfo("second");
                if (inner)
                    QCOMPARE(inner->lines().size(), 1);
            }
            qInfo("third");
            QCOMPARE(outer.lines().size(), nested ? 2 : 3);
        }
        qInfo("after");
        QCOMPARE(passedOn(), (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third"),
                                          QStringLiteral("after")}));
    }
};

TOVIMBLE_TEST(LogCaptureTest)
#include "LogCaptureTest.moc"
