#include "AwaitTask.h"
#include "TestRegistry.h"

#include "core/MergedPasses.h"

#include <QSignalSpy>
#include <QTest>

#include <QCoroTimer>

#include <stdexcept>
#include <vector>

namespace {

// A pass that takes its time and counts itself; it can be told to fail.
struct CountedPasses {
    int passes = 0;
    bool failing = false;
    std::unique_ptr<MergedPasses> runner = std::make_unique<MergedPasses>([this]() -> QCoro::Task<void> {
        ++passes;
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        if (failing)
            throw std::runtime_error("pass failed");
    });
};

} // namespace

// One pass at a time: requests made while a pass runs share the next one.
class MergedPassesTest : public QObject {
    Q_OBJECT

private slots:
    void aBurstCostsTwoPasses()
    {
        CountedPasses counted;
        QSignalSpy finished(counted.runner.get(), &MergedPasses::passFinished);
        std::vector<QCoro::Task<void>> requests;
        for (int i = 0; i < 5; ++i)
            requests.push_back(counted.runner->request());
        QVERIFY(counted.runner->isRunning());
        for (QCoro::Task<void>& request : requests)
            awaitTask(std::move(request));
        QCOMPARE(counted.passes, 2);
        QCOMPARE(finished.count(), 2);
        QVERIFY(!counted.runner->isRunning());
        awaitTask(counted.runner->request());
        QCOMPARE(counted.passes, 3);
    }

    // A pass that ends without a pause right after another: each waiter
    // resumes once, after the pass that covered it.
    void aPassWithoutPausesResumesEveryWaiterOnce()
    {
        int passes = 0;
        MergedPasses runner([&passes]() -> QCoro::Task<void> {
            if (++passes == 1)
                co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        });
        auto first = runner.request();
        auto second = runner.request();
        auto third = runner.request();
        awaitTask(std::move(third));
        awaitTask(std::move(second));
        awaitTask(std::move(first));
        QCOMPARE(passes, 2);
        // Nothing is resumed twice: no pass runs that could.
        QVERIFY(!runner.isRunning());
    }

    void aFailedPassReachesTheRequestThatRanIt()
    {
        CountedPasses counted;
        counted.failing = true;
        auto first = counted.runner->request();
        auto second = counted.runner->request();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(std::move(first)));
        awaitTask(std::move(second));
        QCOMPARE(counted.passes, 2);
        counted.failing = false;
        awaitTask(counted.runner->request());
        QCOMPARE(counted.passes, 3);
    }

    // Gone during a pass: whoever waited is let go.
    void waitersEndWhenTheRunnerGoes()
    {
        CountedPasses counted;
        auto first = counted.runner->request();
        auto second = counted.runner->request();
        QVERIFY(counted.runner->isRunning());
        QCOMPARE(counted.passes, 1);
        counted.runner.reset();
        awaitTask(std::move(second));
        awaitTask(std::move(first));
        QCOMPARE(counted.passes, 1);
    }
};

TOVIMBLE_TEST(MergedPassesTest)
#include "MergedPassesTest.moc"
