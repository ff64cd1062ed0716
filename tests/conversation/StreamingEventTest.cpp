/*
 * Checks the token rate computed from streaming metrics, and the event type that pairs a kind with
 * its own payload. The rate rows vary only the first token's time and the reported token count,
 * over a fixed amount of streamed text. The event test builds one event per kind it covers, reads
 * payloads back by type, and passes one through a QVariant.
 */
#include "conversation/StreamingEvent.h"

#include "TestRegistry.h"

#include <QTest>

class StreamingEventTest : public QObject {
    Q_OBJECT

private slots:
    void tokensPerSecondCountsTokens_data()
    {
        QTest::addColumn<bool>("hasFirstToken");
        QTest::addColumn<qint64>("firstTokenMsAgo");
        QTest::addColumn<qint64>("outputTokens");
        QTest::addColumn<double>("expected");
        // 30 chunks of 400 characters in all: about 100 tokens.
        QTest::newRow("no first token yet") << false << qint64(0) << qint64(0) << 0.0;
        // 400 characters at about 4 per token make 100 tokens, and 100 over 2 seconds is 50.
        QTest::newRow("estimated from the text") << true << qint64(2000) << qint64(0) << 50.0;
        QTest::newRow("reported tokens once they lead") << true << qint64(2000) << qint64(500) << 250.0;
        // One reported token is below the estimate of 100, so the estimate still counts; the
        // report alone would give 0.5.
        QTest::newRow("an early small report") << true << qint64(2000) << qint64(1) << 50.0;
        // A negative age puts the first token 5 seconds after now, and the rate must be 0, not
        // negative.
        QTest::newRow("first token in the future") << true << qint64(-5000) << qint64(0) << 0.0;
        QTest::newRow("no time elapsed") << true << qint64(0) << qint64(0) << 0.0;
    }

    void tokensPerSecondCountsTokens()
    {
        QFETCH(bool, hasFirstToken);
        QFETCH(qint64, firstTokenMsAgo);
        QFETCH(qint64, outputTokens);
        QFETCH(double, expected);
        // The same instant sets the times and is passed to the calculation, so elapsed time is
        // exact and the results can be compared directly.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        StreamingMetrics metrics;
        // Starting 3 seconds back, unlike the 2 seconds in the rows, shows that time runs from the
        // first token: from the start, 100 tokens would give about 33.
        metrics.startTime = now.addSecs(-3);
        metrics.outputChunksSoFar = 30;
        metrics.outputCharactersSoFar = 400;
        metrics.outputTokens = outputTokens;
        if (hasFirstToken)
            metrics.firstTokenTime = now.addMSecs(-firstTokenMsAgo);
        QCOMPARE(metrics.tokensPerSecond(now), expected);
    }

    void eventsCarryTheirPayloads()
    {
        const QUuid id = QUuid::createUuid();
        ToolCall call{QStringLiteral("c1"), QStringLiteral("shell"), {}};
        const QList<StreamingEvent> events = {
            StreamingEvent::started(id),
            StreamingEvent::contentDelta(id, QStringLiteral("Hel")),
            StreamingEvent::toolCallReady(id, call),
            StreamingEvent::metricsUpdate(StreamingMetrics{}),
            StreamingEvent::done(id),
            StreamingEvent::retryProgress(2, 3, 1.5),
        };
        // The list must follow the numeric order of the kinds, since each index is compared with
        // the kind's value.
        for (int i = 0; i < events.size(); ++i)
            QCOMPARE(int(events[i].kind()), i);
        QCOMPARE(events[1].as<StreamingEvent::ContentDelta>()->delta, QStringLiteral("Hel"));
        QVERIFY(events[2].as<StreamingEvent::ToolCallReady>()->call == call);
        // Asking for a payload type the event does not hold gives a null pointer.
        QVERIFY(!events[1].as<StreamingEvent::Done>());
        QCOMPARE(events[4].messageID(), std::optional<QUuid>(id));
        QVERIFY(!events[3].messageID().has_value());
        const auto* retry = events[5].as<StreamingEvent::RetryProgress>();
        QCOMPARE(retry->attempt, 2);
        QCOMPARE(retry->maxAttempts, 3);
        QCOMPARE(retry->delaySeconds, 1.5);

        // Events travel through queued signal connections as QVariants.
        const QVariant boxed = QVariant::fromValue(events[1]);
        QCOMPARE(boxed.value<StreamingEvent>().as<StreamingEvent::ContentDelta>()->delta, QStringLiteral("Hel"));
    }
};

TOVIMBLE_TEST(StreamingEventTest)
#include "StreamingEventTest.moc"
