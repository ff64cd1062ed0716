// Workspace VM figures on this machine under software emulation: a cold
// boot to the first accepted command, the first boot that saves the booted
// machine and the starts from that saved machine, the round trip of `true` back to back
// and 150 ms apart, 10 MB each way through the bridge, and a 1,000-entry
// listing. Each figure is printed with its aim, its verdict and the load
// while it was measured. Needs TOVIMBLE_VM_IMAGES (scripts/bench sets it).

#include "AwaitTask.h"
#include "BenchAim.h"
#include "LoadAverage.h"

#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Guest {
    QTemporaryDir shared;
    VMState state;
    std::unique_ptr<LinuxBridge> bridge;
    // `bootStates`: where the booted machine is saved and started from;
    // empty: every start boots.
    explicit Guest(const QString& images, const QString& bootStates = {})
    {
        LinuxVMOptions options;
        options.vmDirectory = images;
        options.discardDiskWrites = true;
        options.keepBootState = !bootStates.isEmpty();
        options.bootStateDirectory = bootStates;
        // The aims are for software emulation: a KVM that opens but does
        // not boot (nested) would add its 15 s fallback to every boot.
        options.useKvm = false;
        bridge = std::make_unique<LinuxBridge>(new LinuxVM(shared.path(), options), shared.path(), new LinuxBootManager(images));
        bridge->setVMState(&state);
    }
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// One figure: its median against the aim (none: 0), and the load now.
void report(const char* what, const std::vector<double>& milliseconds, double aimMs = 0)
{
    const auto [low, high] = std::minmax_element(milliseconds.begin(), milliseconds.end());
    const double value = median(milliseconds);
    if (aimMs > 0) {
        BenchAim::judge(value < aimMs, "%-44s median %9.1f ms   min %9.1f   max %9.1f   (n=%zu)   aim < %g ms   load %s", what,
                        value, *low, *high, milliseconds.size(), aimMs, qPrintable(loadAverage()));
        return;
    }
    std::printf("%-44s median %9.1f ms   min %9.1f   max %9.1f   (n=%zu)   no aim   load %s\n", what, value, *low, *high,
                milliseconds.size(), qPrintable(loadAverage()));
    std::fflush(stdout);
}

double elapsedMs(const QElapsedTimer& clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.tovimble.app.*.info=false"));
    const QString images = qEnvironmentVariable("TOVIMBLE_VM_IMAGES");
    if (images.isEmpty()) {
        std::fprintf(stderr, "bench_vm: set TOVIMBLE_VM_IMAGES (scripts/bench does)\n");
        return BenchAim::kCouldNotMeasure;
    }
    std::printf("accelerator: software emulation (TCG), load %s on %d cores\n", qPrintable(loadAverage()),
                QThread::idealThreadCount());
    std::fflush(stdout);

    // From start to the first accepted command: booting every time, the
    // first boot that saves the booted machine, and starts from it.
    QTemporaryDir bootStates;
    const auto startToFirstCommand = [&](const QString& states, bool fromSaved) -> double {
        Guest guest(images, states);
        QElapsedTimer clock;
        clock.start();
        awaitTask(guest.bridge->ensureRunning(), 120000);
        const GuestCommandResult first = awaitTask(guest.bridge->linuxVM()->runCommand(QStringLiteral("true"), 10));
        const double ms = elapsedMs(clock);
        if (first.exitCode != 0) {
            std::fprintf(stderr, "bench_vm: the first command failed: %s\n", qPrintable(first.output));
            std::exit(BenchAim::kCouldNotMeasure);
        }
        if (guest.bridge->linuxVM()->startedFromSavedBoot() != fromSaved) {
            std::fprintf(stderr, "bench_vm: the guest %s from the saved machine\n", fromSaved ? "did not start" : "started");
            std::exit(BenchAim::kCouldNotMeasure);
        }
        awaitTask(guest.bridge->linuxVM()->stop());
        return ms;
    };
    std::vector<double> boots;
    for (int i = 0; i < 3; ++i)
        boots.push_back(startToFirstCommand({}, false));
    report("boot to the first accepted command (cold)", boots, 5000);
    report("first boot, saving the booted machine", {startToFirstCommand(bootStates.path(), true)});
    std::vector<double> restored;
    for (int i = 0; i < 3; ++i)
        restored.push_back(startToFirstCommand(bootStates.path(), true));
    report("start to the first command (saved machine)", restored, 5000);

    Guest guest(images, bootStates.path());
    awaitTask(guest.bridge->ensureRunning(), 120000);
    LinuxBridge& bridge = *guest.bridge;
    LinuxVM& vm = *bridge.linuxVM();

    // Back to back and 150 ms apart (as an agent issues them) in turns, so
    // both see the same load: measured one after the other, a change of
    // load between them reads as a difference of the guest's.
    std::vector<double> trips;
    std::vector<double> bridgeTrips;
    std::vector<double> spacedTrips;
    const auto timed = [](auto&& task) {
        QElapsedTimer clock;
        clock.start();
        awaitTask(std::move(task));
        return elapsedMs(clock);
    };
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 3; ++i)
            trips.push_back(timed(vm.runCommand(QStringLiteral("true"), 5)));
        for (int i = 0; i < 2; ++i)
            bridgeTrips.push_back(timed(bridge.exec(QStringLiteral("true"), 5)));
        awaitTask(QCoro::sleepFor(std::chrono::milliseconds(150)));
        spacedTrips.push_back(timed(bridge.exec(QStringLiteral("true"), 5)));
    }
    report("round trip of `true` (console)", trips, 20);
    report("round trip of `true` (bridge exec)", bridgeTrips, 20);
    report("round trip of `true`, 150 ms apart (bridge)", spacedTrips, 20);

    const QString text = QString(QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n")).repeated(10 * 1024 * 1024 / 64);
    std::vector<double> writes;
    std::vector<double> reads;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer clock;
        clock.start();
        awaitTask(bridge.writeFile(QStringLiteral("/root/bench/ten.txt"), text));
        writes.push_back(elapsedMs(clock));
        clock.restart();
        const QString back = awaitTask(bridge.readFile(QStringLiteral("/root/bench/ten.txt")));
        reads.push_back(elapsedMs(clock));
        if (back != text) {
            std::fprintf(stderr, "bench_vm: the 10 MB text did not round-trip\n");
            return BenchAim::kCouldNotMeasure;
        }
    }
    report("10 MB text into the guest (writeFile)", writes);
    report("10 MB text out of the guest (readFile)", reads);

    QTemporaryDir host;
    const QString source = QDir(host.path()).filePath(QStringLiteral("ten.bin"));
    {
        QByteArray bytes(10 * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    std::vector<double> uploads;
    std::vector<double> downloads;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer clock;
        clock.start();
        awaitTask(bridge.uploadFile(source, QStringLiteral("/root/bench/ten.bin")));
        uploads.push_back(elapsedMs(clock));
        clock.restart();
        const QString copy = awaitTask(bridge.downloadFile(QStringLiteral("/root/bench/ten.bin")));
        downloads.push_back(elapsedMs(clock));
        QFile::remove(copy);
    }
    report("10 MB binary into the guest (uploadFile)", uploads);
    report("10 MB binary out of the guest (downloadFile)", downloads);

    awaitTask(bridge.exec(QStringLiteral("mkdir -p /root/many && cd /root/many && touch entry-{0001..1000}.txt"), 60));
    std::vector<double> listings;
    qsizetype entries = 0;
    for (int i = 0; i < 5; ++i) {
        bridge.treeCache().clear();
        QElapsedTimer clock;
        clock.start();
        entries = awaitTask(bridge.listDirectory(QStringLiteral("/root/many"))).size();
        listings.push_back(elapsedMs(clock));
    }
    if (entries != 1000) {
        std::fprintf(stderr, "bench_vm: the listing had %lld entries\n", qlonglong(entries));
        return BenchAim::kCouldNotMeasure;
    }
    report("1,000-entry listing (listDirectory)", listings);

    // Where a round trip goes inside the guest: starting the dynamically
    // linked bash and the static one the runner uses, a subshell's fork,
    // and moving a process between cgroups (each new shell moves itself
    // into the agent's group).
    const QString costs = QStringLiteral(R"sh(
us() { local t=${EPOCHREALTIME/./}; echo $((10#$t)); }
n=20
s=$(us); for i in $(seq $n); do /bin/bash --noprofile --norc -c :; done; e=$(us); echo "bash $(( (e-s)/n ))"
s=$(us); for i in $(seq $n); do /usr/bin/bash-static --noprofile --norc -c :; done; e=$(us); echo "bash-static $(( (e-s)/n ))"
s=$(us); for i in $(seq $n); do ( : ); done; e=$(us); echo "subshell $(( (e-s)/n ))"
mkdir -p /sys/fs/cgroup/bench-move
sleep 30 & pid=$!
s=$(us); for i in $(seq $n); do echo $pid >/sys/fs/cgroup/bench-move/cgroup.procs; echo $pid >/sys/fs/cgroup/tovimble-agent/cgroup.procs; done; e=$(us)
echo "move $(( (e-s)/n/2 ))"
kill $pid
)sh");
    const GuestCommandResult measured = awaitTask(vm.runCommand(costs, 120));
    std::printf("inside the guest (microseconds each): %s\n", qPrintable(measured.output.simplified()));
    std::printf("load at the end: %s\n", qPrintable(loadAverage()));

    awaitTask(vm.stop());
    return BenchAim::exitCode();
}
