#include "AwaitTask.h"
#include "TestRegistry.h"

#include "core/SignalWait.h"

#include <QTest>
#include <QThread>

#include <QCoroTask>

#include <memory>

namespace {

class SignalWaitEmitter : public QObject {
    Q_OBJECT
signals:
    void first();
    void second();
};

// Waits once and records how it ended; `resumes` counts every resume.
struct SignalWaiter {
    int resumes = 0;
    std::optional<bool> outcome;
    QThread* resumedOn = nullptr;
    QCoro::Task<void> task;

    void start(SignalWait wait)
    {
        task = [](SignalWaiter* self, SignalWait wait) -> QCoro::Task<void> {
            const bool signalled = co_await std::move(wait);
            ++self->resumes;
            self->resumedOn = QThread::currentThread();
            self->outcome = signalled;
        }(this, std::move(wait));
    }
};

} // namespace

class SignalWaitTest : public QObject {
    Q_OBJECT

private slots:
    // Two emissions before the event loop runs again (a turn that ends twice
    // in one pass) wake the waiter once, after the emitter's call, and the
    // second finds nothing left to resume.
    void aSignalWakesOnceFromTheEventLoop()
    {
        SignalWaitEmitter emitter;
        SignalWaiter waiter;
        waiter.start(SignalWait(&emitter, &SignalWaitEmitter::first));
        emit emitter.first();
        emit emitter.first();
        QCOMPARE(waiter.resumes, 0);
        QTRY_COMPARE_WITH_TIMEOUT(waiter.resumes, 1, 10000);
        QCOMPARE(waiter.outcome, std::optional<bool>(true));
        emit emitter.first();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(waiter.resumes, 1);
    }

    void anyOfItsSignalsWakesIt()
    {
        SignalWaitEmitter emitter;
        SignalWaiter waiter;
        waiter.start(SignalWait(&emitter, &SignalWaitEmitter::first).orOn(&emitter, &SignalWaitEmitter::second));
        emit emitter.second();
        QTRY_COMPARE_WITH_TIMEOUT(waiter.resumes, 1, 10000);
        QCOMPARE(waiter.outcome, std::optional<bool>(true));
    }

    // A limit, a sender that goes away and no sender at all end the wait
    // with false; a signal after the limit changes nothing.
    void itEndsWithoutTheSignal()
    {
        {
            SignalWaitEmitter emitter;
            SignalWaiter waiter;
            waiter.start(SignalWait(&emitter, &SignalWaitEmitter::first).within(std::chrono::milliseconds(1)));
            QTRY_COMPARE_WITH_TIMEOUT(waiter.resumes, 1, 10000);
            QCOMPARE(waiter.outcome, std::optional<bool>(false));
            emit emitter.first();
            QCoreApplication::processEvents();
            QCOMPARE(waiter.resumes, 1);
        }
        {
            auto emitter = std::make_unique<SignalWaitEmitter>();
            SignalWaiter waiter;
            waiter.start(SignalWait(emitter.get(), &SignalWaitEmitter::first));
            emitter.reset();
            QTRY_COMPARE_WITH_TIMEOUT(waiter.resumes, 1, 10000);
            QCOMPARE(waiter.outcome, std::optional<bool>(false));
        }
        {
            SignalWaiter waiter;
            waiter.start(SignalWait(static_cast<SignalWaitEmitter*>(nullptr), &SignalWaitEmitter::first));
            QTRY_COMPARE_WITH_TIMEOUT(waiter.resumes, 1, 10000);
            QCOMPARE(waiter.outcome, std::optional<bool>(false));
        }
    }

    // A signal from another thread reaches the waiter on its own thread.
    void aSignalFromAnotherThreadWakesItHere()
    {
        SignalWaitEmitter emitter;
        SignalWaiter waiter;
        waiter.start(SignalWait(&emitter, &SignalWaitEmitter::first));
        std::unique_ptr<QThread> other(QThread::create([&emitter] { emit emitter.first(); }));
        other->start();
        QVERIFY(other->wait(10000));
        QTRY_COMPARE_WITH_TIMEOUT(waiter.resumes, 1, 10000);
        QCOMPARE(waiter.resumedOn, QThread::currentThread());
    }
};

TOVIMBLE_TEST(SignalWaitTest)
#include "SignalWaitTest.moc"
