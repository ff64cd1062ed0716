/*
 * Drives a ResourceGovernor with scripted CPU and memory figures and counts the pauses and resumes
 * it asks for. The run function replaces the governor's reader and clock with a ScriptedProcess,
 * moves it on one second before each sample after the first, and lets the event loop deliver the
 * requests before it returns the counts. Other tests look at the last snapshot, and at the real
 * process limits, which are applied in a forked child so that they do not bind the test process
 * itself.
 */
#include "daemon/ResourceGovernor.h"

#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTest>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>


using Samples = QList<std::pair<double, double>>;
// Needed for a test data column of this type. The alias is needed as well: the comma in the pair's
// template arguments would split the macro's argument.
Q_DECLARE_METATYPE(Samples)

namespace {

// A process whose CPU use and memory follow a script, one second apart.
struct ScriptedProcess {
    quint64 cpuNanoseconds = 0;
    double clock = 1000;
    quint64 residentBytes = 100ull << 20;

    void advance(double cpuPercent, double memoryMB)
    {
        clock += 1;
        // One percent of a second is 1e7 nanoseconds, so 60 adds 600,000,000. CPU time adds up
        // from call to call, while memory is simply set.
        cpuNanoseconds += quint64(cpuPercent * 1e7);
        residentBytes = quint64(memoryMB * 1048576.0);
    }
};

struct Requests {
    int pauses = 0;
    int resumes = 0;
};

// Samples the figures in order (after the first, which only sets the CPU
// reference) and counts the requests that reach the main thread.
Requests run(ResourceGovernor& governor, ScriptedProcess& process, const QList<std::pair<double, double>>& samples)
{
    Requests requests;
    // The handlers refer to the local requests and the readers to the caller's process, so after
    // run returns the governor must not deliver a request until the handlers are replaced.
    governor.pauseHandler = [&] { ++requests.pauses; };
    governor.resumeHandler = [&] { ++requests.resumes; };
    governor.setReader([&process] { return ResourceGovernor::Reading{process.cpuNanoseconds, process.residentBytes}; },
                       [&process] { return process.clock; });
    governor.sample();
    for (const auto& [cpu, memory] : samples) {
        process.advance(cpu, memory);
        governor.sample();
    }
    QCoreApplication::processEvents();
    return requests;
}

// Memory stays at 100, far below the cap of 4096 in requests(), so that CPU alone decides.
QList<std::pair<double, double>> cpuOnly(const QList<double>& figures)
{
    QList<std::pair<double, double>> samples;
    for (double figure : figures)
        samples.append({figure, 100});
    return samples;
}

} // namespace

class ResourceGovernorTest : public QObject {
    Q_OBJECT

private slots:
    void requests_data()
    {
        QTest::addColumn<Samples>("samples");
        QTest::addColumn<int>("pauses");
        QTest::addColumn<int>("resumes");
        // The cap is 50, and the fourth sample in a row above it asks for a pause. In the next row
        // the 40 starts the count afresh, and the three after it are too few.
        QTest::newRow("four over in a row") << cpuOnly({60, 70, 80, 90}) << 1 << 0;
        QTest::newRow("broken run") << cpuOnly({60, 70, 40, 60, 70, 80}) << 0 << 0;
        QTest::newRow("at the cap is not over") << cpuOnly({50, 50, 50, 50, 50}) << 0 << 0;
        // The count starts again after a request, so samples four and eight ask.
        QTest::newRow("eight over: two requests") << cpuOnly({60, 60, 60, 60, 60, 60, 60, 60}) << 2 << 0;
        QTest::newRow("lifted after three calm samples") << cpuOnly({60, 60, 60, 60, 10, 10, 10}) << 1 << 1;
        QTest::newRow("two calm samples are not enough") << cpuOnly({60, 60, 60, 60, 10, 10, 60}) << 1 << 0;
        // Memory needs no run of samples: each 4097 asks at once, while 4096 equals the cap and is
        // not over it.
        QTest::newRow("memory over asks every time")
            << QList<std::pair<double, double>>{{0, 4097}, {0, 4097}, {0, 4096}} << 2 << 0;
        // The four calm samples bring one resume; it is not repeated while the calm lasts.
        QTest::newRow("memory down, then calm")
            << QList<std::pair<double, double>>{{0, 5000}, {0, 100}, {0, 100}, {0, 100}, {0, 100}} << 1 << 1;
    }

    void requests()
    {
        QFETCH(Samples, samples);
        QFETCH(int, pauses);
        QFETCH(int, resumes);
        ResourceGovernor governor(50, 4096);
        ScriptedProcess process;
        const Requests requests = run(governor, process, samples);
        QCOMPARE(requests.pauses, pauses);
        QCOMPARE(requests.resumes, resumes);
    }

    void snapshots()
    {
        ResourceGovernor governor(50, 4096);
        QCOMPARE(governor.lastSnapshot(), (ResourceGovernor::Snapshot{-1, -1}));
        ScriptedProcess process;
        run(governor, process, {{25, 300}});
        QCOMPARE(governor.lastSnapshot(), (ResourceGovernor::Snapshot{25, 300}));
        // Never more than every core fully busy.
        run(governor, process, {{100000, 300}});
        // The script claims 100000 percent, which is cut to 100 for each online core: 800 on a
        // machine with eight.
        QCOMPARE(governor.lastSnapshot().cpuPercent, 100.0 * double(::sysconf(_SC_NPROCESSORS_ONLN)));
        // Unreadable figures are -1 and never over a cap.
        governor.setReader([] { return ResourceGovernor::Reading{}; }, [] { return 5000.0; });
        governor.sample();
        QCOMPARE(governor.lastSnapshot(), (ResourceGovernor::Snapshot{-1, -1}));
        // The real process reads.
        const ResourceGovernor::Reading own = ResourceGovernor::readOwnProcess();
        QVERIFY(own.cpuTimeNanoseconds && own.residentBytes && *own.residentBytes > 0);
    }

    // The cap is on the data segment (twice the memory cap), not on the
    // address space: reservations that hold no memory (allocator arenas,
    // guard regions) stay possible, while real allocations past it fail.
    void hardLimitsCapTheDataSegment()
    {
        // Twice 4096 MB is 8192 MB, and 8192 * 1048576 is 8589934592.
        QCOMPARE(ResourceGovernor::dataLimitBytes(4096), 8589934592ull);
        const pid_t child = ::fork();
        if (child == 0) {
            ResourceGovernor governor(50, 64);
            governor.applyHardLimits();
            rlimit data{};
            rlimit space{};
            ::getrlimit(RLIMIT_DATA, &data);
            ::getrlimit(RLIMIT_AS, &space);
            // Each failed check sets its own bit and the sum becomes the exit status, since a
            // failed QVERIFY in the child would not reach the parent: 20 would mean checks 4 and
            // 16.
            int fault = 0;
            if (data.rlim_cur != rlim_t(128ull << 20) || data.rlim_max != rlim_t(128ull << 20))
                fault |= 1;
            // A higher nice value means a lower priority, so a process that was already nicer
            // passes.
            if (::getpriority(PRIO_PROCESS, 0) < ResourceGovernor::niceValue)
                fault |= 2;
            if (space.rlim_cur != RLIM_INFINITY)
                fault |= 4;
            // Linux counts private writable mappings towards RLIMIT_DATA but not PROT_NONE ones.
            // So 1 GiB of bare reservation must succeed under the 128 MiB limit, and the 256 MiB
            // of writable memory below must fail.
            void* reserved = ::mmap(nullptr, size_t(1) << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (reserved == MAP_FAILED)
                fault |= 8;
            void* used = ::mmap(nullptr, size_t(256) << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (used != MAP_FAILED)
                fault |= 16;
            ::_exit(fault);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Checked first, because the exit status means nothing if a signal ended the child.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
};

TOVIMBLE_TEST(ResourceGovernorTest)
#include "ResourceGovernorTest.moc"
