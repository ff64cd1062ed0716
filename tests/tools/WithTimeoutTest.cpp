/*
 * Checks how withTimeout races an operation against a limit in seconds, how CancelToken passes
 * cancellation on, and how text is counted into words and tokens. The timeout tests feed it either
 * SlowOperation, whose shared flags tell the test how the coroutine is getting on, or a small
 * coroutine lambda. awaitTask runs the resulting task to its end, and failure() turns an expected
 * exception into its text. The token tests compare estimates with a table and two ways of counting
 * words with each other.
 */
#include "assistant/TokenEstimate.h"
#include "assistant/WithTimeout.h"

#include "TestRegistry.h"
#include "AwaitTask.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include <memory>

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace {

// Sleeps `duration`; with `honourCancel` it stops as soon as its token is
// cancelled, otherwise it runs its full length and then until `released`.
// Notes how it ended.
struct SlowOperation {
    std::chrono::milliseconds duration;
    bool honourCancel = true;
    // Shared pointers let a copy of the operation report to the object the test kept; the string
    // stays null until the coroutine ends.
    std::shared_ptr<QString> ending = std::make_shared<QString>();
    std::shared_ptr<bool> started = std::make_shared<bool>(false);
    // True by default, so an operation that ignores its token ends right after its duration. A
    // test that wants to hold it must set this to false before the start.
    std::shared_ptr<bool> released = std::make_shared<bool>(true);

    QCoro::Task<int> operator()(CancelToken token) const
    {
        *started = true;
        // Copied into the coroutine's own frame: the frame holds just a pointer to this object,
        // which may be gone once the coroutine resumes. Members may therefore be read before the
        // first suspension but not after it.
        auto ending = this->ending;
        auto released = this->released;
        if (honourCancel) {
            try {
                co_await cancellableSleep(duration, token);
            } catch (const OperationCancelledError&) {
                *ending = u"cancelled"_s;
                // Rethrown so that the cancellation still reaches whoever awaits; the catch merely
                // notes the ending.
                throw;
            }
        } else {
            co_await QCoro::sleepFor(duration);
            while (!*released)
                co_await QCoro::sleepFor(10ms);
        }
        *ending = u"finished"_s;
        co_return 7;
    }
};

// Error is named by the caller and T is deduced from the task. An exception of another type passes
// through to the test, and a task that ends normally gives nullopt, which fails the caller's
// check.
template <class Error, class T>
std::optional<QString> failure(QCoro::Task<T>&& task)
{
    try {
        awaitTask(std::move(task));
    } catch (const Error& error) {
        return QString::fromUtf8(error.what());
    }
    return std::nullopt;
}

} // namespace

class WithTimeoutTest : public QObject {
    Q_OBJECT

private slots:
    void aFastOperationWinsWithoutWaitingForTheLimit()
    {
        // The limit is a day; the wait for the answer gives up long before.
        const int value = awaitTask(withTimeout<int>(86400, SlowOperation{10ms}));
        QCOMPARE(value, 7);
    }

    void theOperationsOwnErrorPassesUnchanged()
    {
        // The error is thrown after a suspension, so it comes from an operation already under way
        // and not from the call that starts it.
        auto failing = [](CancelToken) -> QCoro::Task<int> {
            co_await QCoro::sleepFor(5ms);
            throw std::runtime_error("disk on fire");
        };
        QCOMPARE(failure<std::runtime_error>(withTimeout<int>(60, failing)), u"disk on fire"_s);
    }

    void aSlowOperationIsCancelledAndTheTimeOutReported()
    {
        // The operation would take an hour: the limit decides.
        SlowOperation slow{1h, true};
        QCOMPARE(failure<AssistantTimeoutError>(withTimeout<int>(0.2, slow)), u"Operation timed out"_s);
        // Polls while events are handled, since the operation may note its ending a little after
        // the time-out has reached the caller.
        QTRY_COMPARE(*slow.ending, u"cancelled"_s);
    }

    void anOperationThatIgnoresCancellationIsAbandoned()
    {
        // It cannot be stopped, so the caller is let go at the limit, while
        // the operation still runs (until the test lets it end), and the
        // operation's late result is dropped.
        SlowOperation stubborn{0ms, false};
        *stubborn.released = false;
        QVERIFY(failure<AssistantTimeoutError>(withTimeout<int>(0.1, stubborn)));
        // Still null: the caller already has its time-out while the coroutine goes round its 10 ms
        // loop. Releasing it afterwards lets it end within the test.
        QCOMPARE(*stubborn.ending, QString());
        *stubborn.released = true;
        QTRY_COMPARE(*stubborn.ending, u"finished"_s);
    }

    void aZeroLimitLetsOnlyAnImmediateAnswerWin()
    {
        // This coroutine never suspends, so its result is there without a turn of the event loop,
        // and even a limit of 0 must let it through. The 50 ms operation loses against the same
        // limit.
        auto immediate = [](CancelToken) -> QCoro::Task<int> { co_return 3; };
        QCOMPARE(awaitTask(withTimeout<int>(0, immediate)), 3);
        QVERIFY(failure<AssistantTimeoutError>(withTimeout<int>(0, SlowOperation{50ms})));
    }

    void theCallersCancellationEndsTheRace()
    {
        CancelToken caller = CancelToken::create();
        // Cancelled while the operation runs; both it and the limit would
        // take an hour.
        SlowOperation slow{1h, true};
        QCoro::Task<int> racing = withTimeout<int>(3600, slow, caller);
        // Waits until the body has run, so that the cancellation meets a running operation and not
        // one about to start.
        QTRY_VERIFY(*slow.started);
        caller.cancel();
        QVERIFY(failure<OperationCancelledError>(std::move(racing)));
        QTRY_COMPARE(*slow.ending, u"cancelled"_s);
        // Already cancelled: nothing starts.
        SlowOperation never{5s, true};
        QVERIFY(failure<OperationCancelledError>(withTimeout<int>(60, never, caller)));
        // Had the operation run and met the cancelled token, it would have noted "cancelled"; the
        // null string shows that it did not.
        QCOMPARE(*never.ending, QString());
    }

    void anOperationOnAnotherThreadComesBackToTheCaller()
    {
        QThread* callerThread = QThread::currentThread();
        // The worker ends only once the caller waits for it.
        QSemaphore go;
        // The semaphore starts at zero, so the pool thread blocks in acquire() until the caller
        // releases it. The lambda and the semaphore are captured by reference or used in place and
        // must outlive the coroutine.
        auto elsewhere = [&go](CancelToken) -> QCoro::Task<QThread*> {
            QFuture<QThread*> running = QtConcurrent::run([&go] {
                go.acquire();
                return QThread::currentThread();
            });
            QThread* thread = co_await running;
            co_return thread;
        };
        // A coroutine itself, because the thread on which it resumes after co_await is what the
        // test looks at.
        auto check = [&]() -> QCoro::Task<bool> {
            QCoro::Task<QThread*> racing = withTimeout<QThread*>(10, elsewhere);
            // Released after the race has begun; otherwise the worker could be done at once and no
            // change of threads would be tested.
            go.release();
            QThread* worker = co_await racing;
            co_return worker != callerThread && QThread::currentThread() == callerThread;
        };
        QVERIFY(awaitTask(check()));
    }

    void voidOperationsAndBadLimits()
    {
        bool ran = false;
        auto work = [&](CancelToken) -> QCoro::Task<> {
            ran = true;
            co_return;
        };
        awaitTask(withTimeout<void>(1, work));
        QVERIFY(ran);
        // NaN, negative and too large limits end in invalid_argument. The accepted 1e9 seconds are
        // 1e12 milliseconds, more than a 32-bit int holds.
        QVERIFY(failure<std::invalid_argument>(withTimeout<void>(std::nan(""), work)));
        QVERIFY(failure<std::invalid_argument>(withTimeout<void>(-1, work)));
        QVERIFY(failure<std::invalid_argument>(withTimeout<void>(6e11, work)));
        // Long limits are accepted (and never fire here).
        QCOMPARE(awaitTask(withTimeout<int>(1e9, SlowOperation{1ms})), 7);
    }

    void childTokensFollowTheirParent()
    {
        CancelToken parent = CancelToken::create();
        CancelToken child = parent.child();
        CancelToken sibling = parent.child();
        int calls = 0;
        // The registration has to be kept in a variable, since the callback is dropped with it, as
        // the block further down shows.
        auto registration = child.onCancel([&] { ++calls; });
        // Cancellation goes down and not up or sideways: the parent and the other child stay live.
        sibling.cancel();
        QVERIFY(!parent.isCancelled());
        QVERIFY(!child.isCancelled());
        parent.cancel();
        QVERIFY(child.isCancelled());
        QCOMPARE(calls, 1);
        parent.cancel();
        QCOMPARE(calls, 1);
        QVERIFY_THROWS_EXCEPTION(OperationCancelledError, child.throwIfCancelled());
        // A dropped registration is never called.
        CancelToken other = CancelToken::create();
        {
            auto dropped = other.onCancel([&] { ++calls; });
        }
        other.cancel();
        QCOMPARE(calls, 1);
        // The never-cancelled token.
        CancelToken none;
        none.cancel();
        QVERIFY(!none.isCancelled());
    }

    // The rows fit 1.3 tokens a word, rounded down: 7 words give 9.1, so 9. Text without words
    // counts a quarter of its characters, at least 1: 3 marks give 1, 12 give 3.
    void tokenEstimates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("tokens");
        QTest::newRow("empty") << QString() << qint64(0);
        QTest::newRow("one word") << u"hello"_s << qint64(1);
        QTest::newRow("two words") << u"hello there"_s << qint64(2);
        QTest::newRow("three words") << u"one, two; three!"_s << qint64(3);
        QTest::newRow("seven words") << u"a b c d e f g"_s << qint64(9);
        QTest::newRow("ten words") << u"w w w w w w w w w w"_s << qint64(13);
        QTest::newRow("a hundred words") << QStringList(100, u"word"_s).join(u' ') << qint64(130);
        QTest::newRow("three punctuation marks") << u"?!."_s << qint64(1);
        QTest::newRow("twelve punctuation marks") << u"!!!???...,,,"_s << qint64(3);
        QTest::newRow("blanks only") << u"        "_s << qint64(2);
        QTest::newRow("words outside the basic plane") << u"𝐀𝐁𝐂 𝐃𝐄"_s << qint64(2);
    }
    void tokenEstimates()
    {
        QFETCH(QString, text);
        QFETCH(qint64, tokens);
        QCOMPARE(estimateTokens(text), tokens);
    }

    // ASCII text is counted without the boundary finder; a trailing no-break
    // space (not a word, not ASCII) sends the same words through the finder.
    void asciiWordsCountAsTheBoundaryFinderCountsThem()
    {
        // The fixed seed gives the same texts in each run, so a failure can be repeated.
        QRandomGenerator random(20261214);
        const QString alphabet = u"ab1_ .:,;'\"\r\n\t-!z9"_s;
        // Even rounds draw from the alphabet, where characters that may join or split words often
        // meet; odd rounds draw from codes 1 to 127. Lengths run from 1 to 13, as the upper bound
        // is excluded.
        for (int round = 0; round < 40000; ++round) {
            QString text;
            const int length = random.bounded(1, 14);
            for (int i = 0; i < length; ++i)
                text += round % 2 == 0 ? alphabet.at(random.bounded(int(alphabet.size())))
                                       : QChar(char16_t(random.bounded(1, 128)));
            const qint64 throughFinder = countWords(text + QChar(0x00A0));
            if (countWords(text) != throughFinder)
                QFAIL(qPrintable(u"\"%1\": %2 words, the finder counts %3"_s.arg(text).arg(countWords(text)).arg(throughFinder)));
        }
        // Spaces alone would give seven pieces; nine means that some of the joined ones count as
        // more than one word.
        QCOMPARE(countWords(u"it's 3.14, 1,000 and a.b c:d x_1"_s), qint64(9));
    }
};

TOVIMBLE_TEST(WithTimeoutTest)
#include "WithTimeoutTest.moc"
