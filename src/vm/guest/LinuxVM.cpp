#include "vm/guest/LinuxVM.h"

#include "core/AppSupportDirectory.h"
#include "core/DetachedTask.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/SignalWait.h"
#include "platform/QuitDeadline.h"
#include "vm/guest/BootImageLocation.h"
#include "vm/guest/GuestDiskGuard.h"
#include "vm/guest/LinuxVMError.h"
#include "vm/guest/QemuCommandLine.h"
#include "vm/guest/QemuMonitor.h"
#include "vm/guest/SharedFolderLimit.h"
#include "vm/network/GuestNetworkProxy.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QLocalSocket>
#include <QLocale>
#include <QProcess>
#include <QPromise>
#include <QRegularExpression>
#include <QStandardPaths>

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Set once a KVM boot of this process failed; later boots go straight to
// software emulation.
std::atomic_bool kvmFailedToBoot = false;

// What QEMU prints when KVM cannot go on with the guest; the machine then
// stays stopped, the emulator running.
constexpr char kKvmInternalError[] = "KVM internal error";

// The line of QEMU's output that names the KVM error.
QString kvmErrorLine(const QByteArray& output)
{
    const qsizetype at = output.indexOf(kKvmInternalError);
    if (at < 0)
        return QString::fromLatin1(kKvmInternalError);
    const qsizetype end = output.indexOf('\n', at);
    return QString::fromUtf8(output.mid(at, end < 0 ? -1 : end - at)).trimmed();
}

// Lines sent after every boot, 5 seconds each. The guest mounts the share
// before its runner says ready; this mounts it again should it be missing,
// with shell builtins alone while it is there (a process start costs tens
// of milliseconds under emulation).
const char* const kSetupLines[] = {
    "while read -r _ point _; do [ \"$point\" = /mnt/shared ] && exit 0; done </proc/self/mounts; "
    "mkdir -p /mnt/shared && mount -t 9p -o "
    "trans=virtio,version=9p2000.L,msize=512000,cache=none,access=client shared /mnt/shared",
};
constexpr int kSetupTimeoutSeconds = 5;

// Saved machines kept: the most recently used of each kind of machine
// (images, emulator, shape); each is about 80 MB.
constexpr int kSavedBootsKept = 4;

// The folder a disk is named by in texts.
QString diskFolder(const QString& path)
{
    const QFileInfo info(path);
    return info.isDir() ? QDir::cleanPath(info.absoluteFilePath()) : info.absolutePath();
}

// The nearest folder of `path` that exists.
QString existingFolderOf(const QString& path)
{
    QString at = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo(at).isDir() && QFileInfo(at).absolutePath() != at)
        at = QFileInfo(at).absolutePath();
    return at;
}

constexpr char kDiskStopFileName[] = "disk-stop.json";

}  // namespace

LinuxVM::LinuxVM(QString sharedDirectory, LinuxVMOptions options, QObject* parent)
    : QObject(parent), m_sharedDirectory(std::move(sharedDirectory)), m_options(std::move(options))
{
    if (!m_options.vmDirectory.isEmpty()) {
        m_vmDirectory = m_options.vmDirectory;
        qCInfo(lcVm) << "LinuxVM: using VM images at" << m_vmDirectory;
    } else {
        bool bundled = false;
        m_vmDirectory = locateVMDirectory(m_options.resourceDirectory, &bundled);
        if (bundled)
            qCInfo(lcVm).noquote() << "LinuxVM: using bundled VM images at" << m_vmDirectory;
        else
            qCInfo(lcVm).noquote() << "LinuxVM: using Application Support VM images at" << m_vmDirectory;
    }
    // A command's limit never ends before its time: a caller may tell a
    // time-out by the time that passed.
    m_commandTimer.setSingleShot(true);
    m_commandTimer.setTimerType(Qt::PreciseTimer);
    m_queueTimer.setSingleShot(true);
    m_queueTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_queueTimer, &QTimer::timeout, this, &LinuxVM::expireQueuedCommands);
    m_networkProxy = new GuestNetworkProxy(this);
    m_heartbeat.setInterval(1000);
    connect(&m_heartbeat, &QTimer::timeout, this, &LinuxVM::checkLiveness);
    m_diskGuard = std::make_unique<GuestDiskGuard>();
    // A stop of an earlier run holds until the person boots the guest.
    const JsonReadResult saved = readJsonFile(diskStopPath());
    if (saved.ok()) {
        const QString stop = saved.value.toObject().value(QLatin1String("stop")).toString();
        if (!stop.isEmpty()) {
            m_diskGuardStop = stop;
            m_status = LinuxVMStatus::error;
            m_errorMessage = stop;
            qCInfo(lcVm).noquote() << "LinuxVM: the workspace stays stopped until it is booted in VM Readiness:" << stop;
        }
    } else if (saved.status != JsonReadResult::Status::missing) {
        qCWarning(lcVm).noquote() << "LinuxVM: cannot read the saved disk stop:" << saved.error;
    }
}

QString LinuxVM::diskStopPath() const
{
    const QString folder =
        m_options.stateDirectory.isEmpty() ? appSupportDirectory(QStringLiteral("v2/LinuxVM")) : m_options.stateDirectory;
    return QDir(folder).filePath(QLatin1String(kDiskStopFileName));
}

void LinuxVM::watchAppWrites(const QString& name, const QStringList& paths)
{
    if (!paths.isEmpty())
        m_appWrites.append({name, paths});
}

qint64 LinuxVM::sharedFolderLimitBytes() const
{
    return sharedFolderBoundServed() ? m_sharedFolderLimit->bytes() : 0;
}

bool LinuxVM::sharedFolderLimitSettled() const
{
    return m_sharedFolderLimit && !m_sharedFolderMounting.isRunning();
}

bool LinuxVM::sharedFolderBoundServed() const
{
    return sharedFolderLimitSettled() && m_sharedFolderLimit->isMounted() && m_sharedFolderLimit->isServed();
}

QString LinuxVM::sharedFolderLimitProblem() const
{
    return sharedFolderLimitSettled() ? m_sharedFolderLimit->problem() : QString();
}

QString LinuxVM::sharedFolderLimitNotice() const
{
    return sharedFolderLimitSettled() ? m_sharedFolderLimit->notice() : QString();
}

bool LinuxVM::shareIsUnbounded() const
{
    return !m_sharedDirectory.isEmpty() && !sharedFolderBoundServed();
}

QList<GuestDisk> LinuxVM::guestDisks() const
{
    QList<GuestDisk> disks;
    const QString rootDisk = QDir(m_vmDirectory).filePath(QLatin1String(kRootDiskImageName));
    if (m_options.discardDiskWrites) {
        // QEMU keeps the guest's writes in a copy in its temporary folder.
        const qint64 growth = qMax<qint64>(0, diskImageGrowth(rootDisk, true));
        GuestDisk disk{qEnvironmentVariable("TMPDIR", QStringLiteral("/var/tmp")), growth};
        disk.parts = {{QStringLiteral("the throw-away copy of the workspace's disk can grow by %1").arg(GuestDiskGuard::sizeText(growth)),
                       QStringLiteral("the throw-away copy of the workspace's disk"),
                       {}}};
        GuestDiskGuard::add(disks, std::move(disk));
    } else {
        const qint64 growth = qMax<qint64>(0, diskImageGrowth(rootDisk));
        GuestDisk disk{rootDisk, growth};
        disk.parts = {{QStringLiteral("the workspace's disk %1 can grow by %2 more").arg(QLatin1String(kRootDiskImageName), GuestDiskGuard::sizeText(growth)),
                       QStringLiteral("the workspace's disk %1").arg(QLatin1String(kRootDiskImageName)),
                       {rootDisk}}};
        GuestDiskGuard::add(disks, std::move(disk));
    }
    if (shareIsUnbounded()) {
        const QString problem = sharedFolderLimitProblem();
        GuestDisk disk{m_sharedDirectory, 0, true, true};
        disk.parts = {{problem.isEmpty() ? QStringLiteral("the shared folder %1 has no size limit").arg(m_sharedDirectory)
                                         : QStringLiteral("the shared folder %1 has no size limit (%2)").arg(m_sharedDirectory, problem),
                       problem.isEmpty() ? QStringLiteral("the shared folder %1, which has no size limit,").arg(m_sharedDirectory)
                                         : QStringLiteral("the shared folder %1, which has no size limit (%2),").arg(m_sharedDirectory, problem),
                       {m_sharedDirectory}}};
        GuestDiskGuard::add(disks, std::move(disk));
    }
    for (const auto& [name, paths] : m_appWrites) {
        GuestDisk disk{existingFolderOf(paths.first())};
        disk.appWrites = true;
        disk.parts = {{QStringLiteral("%1 grows with the workspace's files").arg(name), name, paths}};
        GuestDiskGuard::add(disks, std::move(disk));
    }
    return disks;
}

QString LinuxVM::diskRoomNotice() const
{
    QStringList notices;
    for (const GuestDisk& disk : guestDisks()) {
        const qint64 free = GuestDiskGuard::freeBytes(disk.path);
        if (free < 0 || disk.unbounded || !disk.guestCanReachStopLine(free))
            continue;
        notices << QStringLiteral("This computer's disk has %1 free at %2, where %3: the workspace is stopped when less than %4 "
                                  "is left there.")
                       .arg(GuestDiskGuard::sizeText(free), diskFolder(disk.path), disk.what(), GuestDiskGuard::sizeText(GuestDiskGuard::stopLineBytes(disk.path)));
    }
    return notices.join(QLatin1Char('\n'));
}

QString LinuxVM::diskShortage() const
{
    for (const GuestDisk& disk : guestDisks()) {
        const qint64 free = GuestDiskGuard::freeBytes(disk.path);
        const qint64 stopLine = GuestDiskGuard::stopLineBytes(disk.path);
        // A guest that cannot reach the stop line starts whatever is free;
        // one that can needs room to work above it.
        if (free >= 0 && disk.canReachStopLine(free) && free < stopLine + GuestDiskGuard::marginBytes)
            return QStringLiteral("The workspace cannot start: this computer's disk has only %1 free at %2, where %3. Tovimble keeps "
                                  "%4 free there for your files and its own data and stops the workspace below that; free at least "
                                  "%5 more on that disk, then boot the workspace again.")
                .arg(GuestDiskGuard::sizeText(free), diskFolder(disk.path), disk.what(), GuestDiskGuard::sizeText(stopLine),
                     GuestDiskGuard::sizeText(stopLine + GuestDiskGuard::marginBytes - free));
        // The same for its files, where the guest makes them.
        const qint64 files = disk.makesFiles ? GuestDiskGuard::freeFiles(disk.path) : -1;
        const qint64 filesStopLine = GuestDiskGuard::stopLineFiles(disk.path);
        if (files >= 0 && files < filesStopLine + GuestDiskGuard::marginFiles)
            return QStringLiteral("The workspace cannot start: this computer's disk has room for only %1 more files at %2, where "
                                  "%3. Tovimble keeps room for %4 files there for your files and its own data and stops the "
                                  "workspace below that; remove at least %5 files from that disk, then boot the workspace again.")
                .arg(QString::number(files), diskFolder(disk.path), disk.what(), QString::number(filesStopLine),
                     QString::number(filesStopLine + GuestDiskGuard::marginFiles - files));
    }
    return {};
}

bool LinuxVM::roomToSaveMachine() const
{
    const QString folder = savedBootDirectory();
    // A saved machine holds the guest's memory at most, and the devices' state.
    const qint64 most = (qint64(qMax(128, m_options.memoryMiB)) + 16) << 20;
    const qint64 free = GuestDiskGuard::freeBytes(folder);
    return free >= 0 && free - most >= GuestDiskGuard::stopLineBytes(folder);
}

void LinuxVM::setDiskStop(const QString& text)
{
    if (m_diskGuardStop == text)
        return;
    m_diskGuardStop = text;
    // Saved at once: the app may not get to quit in order.
    const QString path = diskStopPath();
    if (text.isEmpty()) {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            qCWarning(lcVm).noquote() << "LinuxVM: cannot remove the saved disk stop" << path;
    } else {
        QString error;
        const QJsonObject saved{{QStringLiteral("stop"), text},
                                {QStringLiteral("stoppedAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
        if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !writeJsonFile(path, saved, &error))
            qCWarning(lcVm).noquote() << "LinuxVM: the disk stop holds for this run only; it cannot be saved:" << error;
    }
    emit diskStopChanged();
}

QString LinuxVM::diskStopText(const GuestDiskGuard::Trip& trip, const QList<GuestDisk>& disks, const GuestDiskUses& before,
                              const GuestDiskUses& now)
{
    // What grew most on that disk since the watch began is named; the
    // disk's whole list when nothing measured grew.
    QString what;
    QString grown;
    QString place = diskFolder(trip.path);
    for (qsizetype d = 0; d < disks.size(); ++d) {
        const GuestDisk& disk = disks.at(d);
        if (disk.path != trip.path)
            continue;
        what = disk.what();
        qint64 most = 0;
        for (qsizetype p = 0; p < disk.parts.size() && p < before.value(d).size() && p < now.value(d).size(); ++p) {
            const std::optional<GuestDiskUse> then = before.at(d).at(p);
            const std::optional<GuestDiskUse> later = now.at(d).at(p);
            if (!then || !later)
                continue;
            const qint64 growth = trip.files ? later->files - then->files : later->bytes - then->bytes;
            if (growth <= most)
                continue;
            most = growth;
            grown = trip.files ? QStringLiteral("%1 added %2 files").arg(disk.parts.at(p).name, QString::number(growth))
                               : QStringLiteral("%1 grew by %2").arg(disk.parts.at(p).name, GuestDiskGuard::sizeText(growth));
            // The disk named where that grows.
            place = diskFolder(disk.parts.at(p).measured.first());
        }
    }
    const QString where = grown.isEmpty() ? what : grown + QStringLiteral(" since the workspace started");
    if (trip.files)
        return QStringLiteral("The workspace was stopped: this computer's disk had room for only %1 more files at %2, where %3. "
                              "Tovimble keeps room for %4 files there for your files and its own data. Remove files from that "
                              "disk, then boot the workspace again in VM Readiness.")
            .arg(QString::number(trip.freeFiles), place, where, QString::number(trip.stopLineFiles));
    return QStringLiteral("The workspace was stopped: this computer's disk had only %1 free at %2, where %3. Tovimble keeps %4 "
                          "free there for your files and its own data. Free space on that disk, then boot the workspace again "
                          "in VM Readiness.")
        .arg(GuestDiskGuard::sizeText(trip.freeBytes), place, where, GuestDiskGuard::sizeText(trip.stopLineBytes));
}

void LinuxVM::noteDiskStop(const GuestDiskGuard::Trip& trip)
{
    // The stop holds from now on; what grew follows once the folders are
    // walked, which takes seconds on a large one.
    const QString stop = diskStopText(trip, m_watchedDisks, {}, {});
    qCWarning(lcVm).noquote() << "LinuxVM:" << stop;
    setDiskStop(stop);
    m_namingDiskStop = true;
    runDetached(nameWhatGrew(trip, stop), lcVm, QStringLiteral("LinuxVM: naming what filled the disk"));
}

QCoro::Task<void> LinuxVM::nameWhatGrew(GuestDiskGuard::Trip trip, QString unnamed)
{
    QPointer<LinuxVM> self(this);
    const QList<GuestDisk> disks = m_watchedDisks;
    const std::shared_ptr<std::atomic_bool> abandoned = m_walksAbandoned;
    QFuture<GuestDiskUses> atWatch = m_usesAtWatch;
    GuestDiskUses before;
    if (atWatch.isValid())
        before = co_await atWatch;
    if (!self)
        co_return;
    GuestDiskUses now;
    if (!before.isEmpty()) {
        QFuture<GuestDiskUses> measuring = QtConcurrent::run([disks, abandoned] { return GuestDiskGuard::uses(disks, abandoned.get()); });
        now = co_await measuring;
        if (!self)
            co_return;
    }
    m_namingDiskStop = false;
    const QString named = diskStopText(trip, disks, before, now);
    // Unless the person booted the guest meanwhile.
    if (named != unnamed && m_diskGuardStop == unnamed) {
        qCInfo(lcVm).noquote() << "LinuxVM:" << named;
        setDiskStop(named);
        if (m_errorMessage == unnamed)
            setErrorMessage(named);
    }
    emit diskStopNaming();
}

QCoro::Task<void> LinuxVM::diskStopNamed()
{
    QPointer<LinuxVM> self(this);
    while (self && m_namingDiskStop)
        co_await SignalWait(this, &LinuxVM::diskStopNaming);
}

void LinuxVM::clearDiskStop()
{
    setDiskStop({});
}

void LinuxVM::makeSharedFolderLimit()
{
    if (m_sharedFolderLimit)
        return;
    const QString image = m_options.sharedFolderImage.isEmpty() ? QDir::cleanPath(m_sharedDirectory) + QStringLiteral(".img")
                                                                : m_options.sharedFolderImage;
    m_sharedFolderLimit = std::make_shared<SharedFolderLimit>(m_sharedDirectory, image, m_options.sharedFolderLimitMiB << 20);
}

QCoro::Task<void> LinuxVM::limitSharedFolder()
{
    if (m_options.sharedFolderLimitMiB <= 0 || m_sharedDirectory.isEmpty())
        co_return;
    makeSharedFolderLimit();
    QPointer<LinuxVM> self(this);
    if (m_sharedFolderMounting.isRunning()) {
        QFuture<bool> under = m_sharedFolderMounting;
        co_await under;
        co_return;
    }
    if (m_sharedFolderLimit->isMounted() && m_sharedFolderLimit->isServed())
        co_return;
    // mkfs, fuse2fs and the copy of what the folder held run as long as
    // they take, never on this thread.
    std::shared_ptr<SharedFolderLimit> limit = m_sharedFolderLimit;
    m_sharedFolderMounting = QtConcurrent::run([limit] { return limit->mount(); });
    QFuture<bool> mounting = m_sharedFolderMounting;
    const bool mounted = co_await mounting;
    if (!self)
        co_return;
    if (!mounted)
        qCWarning(lcVm).noquote() << "LinuxVM: the shared folder has no size limit —" << limit->problem();
    else if (!limit->notice().isEmpty())
        qCWarning(lcVm).noquote() << "LinuxVM:" << limit->notice();
}

LinuxVM::~LinuxVM()
{
    m_walksAbandoned->store(true);
    if (m_process) {
        m_process->disconnect(this);
        if (m_process->state() != QProcess::NotRunning) {
            // Let the guest flush its disk before QEMU goes; QEMU ends on
            // its own, or is ended later, without holding this thread.
            sendControl("poweroff\n");
            retireProcess(m_process, 3000);
            m_process = nullptr;
        }
    }
    QuitDeadline::release(std::exchange(m_qemuQuitHold, 0));
    m_status = LinuxVMStatus::stopped;
    failAllCommands();
}

void LinuxVM::shutDownForQuit(std::chrono::milliseconds grace)
{
    m_walksAbandoned->store(true);
    m_heartbeat.stop();
    if (QProcess* process = m_process) {
        // Its end is waited for here: the event loop that would tell of it
        // has ended.
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            qCInfo(lcVm) << "LinuxVM: the app quits; powering the guest off";
            sendControl("poweroff\n");
            if (!process->waitForFinished(int(grace.count()))) {
                qCWarning(lcVm) << "LinuxVM: the guest did not power off in time; QEMU is ended";
                process->terminate();
                if (!process->waitForFinished(1000)) {
                    process->kill();
                    process->waitForFinished(1000);
                }
            }
        }
    }
    releaseMachine();
    m_status = LinuxVMStatus::stopped;
    failAllCommands();
    // A start or stop under way learns that the machine has gone.
    emit bootProgress();
    emit machineEnded();
    // The fuse2fs of the bound goes once nothing holds files there. A mount
    // still under way ends first; the quit deadline bounds the wait.
    if (m_options.sharedFolderLimitMiB > 0 && !m_sharedDirectory.isEmpty()) {
        makeSharedFolderLimit();
        m_sharedFolderMounting.waitForFinished();
        m_sharedFolderLimit->release();
    }
}

void LinuxVM::retireProcess(QProcess* process, int graceMs)
{
    process->disconnect();
    process->setParent(nullptr);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    if (graceMs > 0)
        QTimer::singleShot(graceMs, process, [process] { process->terminate(); });
    QTimer::singleShot(graceMs + 2000, process, [process] { process->kill(); });
}

void LinuxVM::setStatus(LinuxVMStatus status)
{
    if (m_status == status)
        return;
    m_status = status;
    emit statusChanged();
}

void LinuxVM::setErrorMessage(const QString& message)
{
    m_errorMessage = message;
    emit errorMessageChanged();
}

void LinuxVM::appendOutputLines(const QStringList& lines)
{
    bool changed = false;
    for (const QString& line : lines) {
        if (line.isEmpty())
            continue;
        // One line may not take the whole buffer: it keeps its end.
        const QString kept = line.size() > maxOutputCharacters / 4 ? line.right(maxOutputCharacters / 4) : line;
        m_outputBuffer.append(kept);
        m_outputCharacters += kept.size();
        changed = true;
    }
    qsizetype drop = 0;
    while (drop < m_outputBuffer.size()
           && (m_outputBuffer.size() - drop > maxOutputLines || m_outputCharacters > maxOutputCharacters)) {
        m_outputCharacters -= m_outputBuffer.at(drop).size();
        ++drop;
    }
    if (drop > 0)
        m_outputBuffer.remove(0, drop);
    if (changed)
        emit outputBufferChanged();
}

QString LinuxVM::serialLogPath() const
{
    return m_runtimeDirectory.filePath(QStringLiteral("serial.log"));
}

void LinuxVM::appendSerial(const QByteArray& bytes)
{
    // The guest can print without pause: the log is capped and rotated,
    // and the tail bootLog shows stays in memory.
    constexpr qsizetype kTail = 64 * 1024;
    m_serialTail.append(bytes);
    if (m_serialTail.size() > 2 * kTail)
        m_serialTail.remove(0, m_serialTail.size() - kTail);
    const QString path = serialLogPath();
    if (m_serialLogSize + bytes.size() > serialLogLimit) {
        const QString older = path + QStringLiteral(".1");
        QFile::remove(older);
        QFile::rename(path, older);
        m_serialLogSize = 0;
    }
    QFile log(path);
    if (log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        log.write(bytes);
        m_serialLogSize += bytes.size();
    }
}

QStringList LinuxVM::bootLog(int maxLines) const
{
    QByteArray tail = m_serialTail;
    // The first line of a cut tail is a piece of one.
    if (tail.size() >= 64 * 1024) {
        const qsizetype lineEnd = tail.indexOf('\n');
        tail.remove(0, lineEnd < 0 ? tail.size() : lineEnd + 1);
    }
    QStringList lines;
    for (const QString& line : QString::fromUtf8(tail).split(QLatin1Char('\n'))) {
        QString clean = line;
        clean.remove(QLatin1Char('\r'));
        if (!clean.trimmed().isEmpty())
            lines.append(clean);
    }
    if (lines.size() > maxLines)
        lines = lines.mid(lines.size() - maxLines);
    return lines;
}

// ---------------------------------------------------------------------------
// Lifecycle

QCoro::Task<void> LinuxVM::start()
{
    if (m_status != LinuxVMStatus::stopped && m_status != LinuxVMStatus::error)
        co_return;
    setStatus(LinuxVMStatus::booting);

    const QDir folder(m_vmDirectory);
    const QString kernel = folder.filePath(QLatin1String(kKernelImageName));
    const QString initrd = folder.filePath(QLatin1String(kInitrdImageName));
    const QString rootDisk = folder.filePath(QLatin1String(kRootDiskImageName));
    if (!QFileInfo::exists(kernel) || !QFileInfo::exists(rootDisk)) {
        setStatus(LinuxVMStatus::error);
        setErrorMessage(QStringLiteral("Boot images not found at %1. Place vmlinuz and rootfs.img there.").arg(m_vmDirectory));
        throw LinuxVMError(LinuxVMError::Code::missingBootImages);
    }

    // Stopped for the disk's sake, the guest waits for the person.
    QPointer<LinuxVM> self(this);
    if (!m_diskGuardStop.isEmpty()) {
        setStatus(LinuxVMStatus::error);
        setErrorMessage(m_diskGuardStop);
        co_await diskStopNamed();
        if (!self)
            co_return;
        throw LinuxVMError(LinuxVMError::Code::launchFailed, m_errorMessage);
    }
    // QEMU shares the folder as it finds it: the bound goes in first.
    co_await limitSharedFolder();
    if (!self)
        co_return;
    if (const QString shortage = diskShortage(); !shortage.isEmpty()) {
        setStatus(LinuxVMStatus::error);
        setErrorMessage(shortage);
        throw LinuxVMError(LinuxVMError::Code::launchFailed, shortage);
    }

    // Arguments as plain locals: GCC 12 destroys a ?: temporary inside a
    // co_await expression twice.
    const QString usedInitrd = QFileInfo::exists(initrd) ? initrd : QString();
    // Decided before QEMU starts where it can be: a KVM that cannot boot
    // a guest costs the whole KVM boot limit first.
    QString withoutKvm;
    if (m_options.useKvm) {
        withoutKvm = *m_options.useKvm ? QString() : QStringLiteral("KVM is turned off for this VM");
    } else if (kvmFailedToBoot || kvmFailedSinceComputerStarted(savedBootDirectory())) {
        withoutKvm = QStringLiteral("KVM could not boot the guest earlier since this computer started");
    } else if (const KvmAvailability kvm = kvmAvailability(); !kvm.usable) {
        withoutKvm = kvm.reason;
    }
    bool useKvm = withoutKvm.isEmpty();
    if (!useKvm)
        qCInfo(lcVm).noquote() << "LinuxVM: software emulation:" << withoutKvm;
    setAcceleration(useKvm, withoutKvm);
    bool mayRestore = true;
    for (;;) {
        try {
            co_await launchQemu(kernel, usedInitrd, rootDisk, useKvm, mayRestore);
        } catch (const LinuxVMError& error) {
            if (!self)
                co_return;
            setStatus(LinuxVMStatus::error);
            setErrorMessage(error.description());
            throw;
        }
        if (!self)
            co_return;

        const int limitSeconds =
            useKvm ? std::min(m_options.bootTimeoutSeconds, m_options.kvmBootTimeoutSeconds) : m_options.bootTimeoutSeconds;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
        while (!m_shellReady && !m_kvmStopped && m_process && m_process->state() != QProcess::NotRunning) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0)
                break;
            co_await SignalWait(this, &LinuxVM::bootProgress).within(remaining);
            if (!self)
                co_return;
        }
        // Stopped by the disk guard: no other way of booting is tried.
        if (!m_diskGuardStop.isEmpty())
            break;
        if (m_relaunchFromSavedBoot) {
            m_relaunchFromSavedBoot = false;
            continue;
        }
        if (m_shellReady)
            break;
        if (m_fromSavedBoot) {
            // A saved machine this QEMU cannot take, or one that does not
            // come up: it goes, and the guest boots.
            // QEMU may still run: then the restored guest did not answer in
            // time, and QEMU has no reason of its own to give.
            const bool ended = !m_process || m_process->state() == QProcess::NotRunning;
            qCWarning(lcVm).noquote() << "LinuxVM: the saved machine did not start ("
                                      << (ended ? qemuFailureText()
                                                : QStringLiteral("its guest did not answer within %1 seconds").arg(limitSeconds))
                                      << "); booting";
            QFile::remove(m_savedBootPath);
            releaseMachine();
            mayRestore = false;
            continue;
        }
        if (!useKvm)
            break;
        // An emulator that ended for another reason would end the same way.
        const bool exited = !m_process || m_process->state() == QProcess::NotRunning;
        if (exited && !m_kvmStopped && !qemuFailureText().contains(QLatin1String("kvm"), Qt::CaseInsensitive))
            break;
        // /dev/kvm can open and still not run this guest (nested KVM);
        // software emulation is slower but boots.
        if (m_kvmStopped)
            qCWarning(lcVm).noquote() << "LinuxVM: KVM stopped the guest (" << kvmErrorLine(m_qemuOutputTail)
                                      << "); booting again with software emulation";
        else if (exited)
            qCWarning(lcVm).noquote() << "LinuxVM: KVM failed (" << qemuFailureText()
                                      << "); booting again with software emulation";
        else
            qCWarning(lcVm).noquote() << "LinuxVM: the guest did not boot with KVM within" << limitSeconds
                                      << "seconds; booting again with software emulation";
        if (!m_options.useKvm) {
            kvmFailedToBoot = true;
            noteKvmFailed(savedBootDirectory());
        }
        releaseMachine();
        useKvm = false;
        setAcceleration(false, m_kvmStopped ? QStringLiteral("KVM stopped the guest")
                               : exited    ? QStringLiteral("KVM failed (%1)").arg(qemuFailureText())
                                           : QStringLiteral("the guest did not boot with KVM within %1 seconds").arg(limitSeconds));
    }
    if (!m_shellReady || !m_diskGuardStop.isEmpty()) {
        const bool exited = !m_process || m_process->state() == QProcess::NotRunning;
        const QString failure = exited
            ? QStringLiteral("The Linux VM stopped while booting: %1").arg(qemuFailureText())
            : QStringLiteral("The Linux VM did not become ready within %1 seconds.").arg(m_options.bootTimeoutSeconds);
        releaseMachine();
        const bool diskStop = !m_diskGuardStop.isEmpty();
        setStatus(LinuxVMStatus::error);
        setErrorMessage(diskStop ? m_diskGuardStop : failure);
        // Reported once it names what filled the disk.
        if (diskStop) {
            co_await diskStopNamed();
            if (!self)
                co_return;
        }
        const QString message = m_errorMessage;
        qCWarning(lcVm).noquote() << "LinuxVM:" << message;
        throw LinuxVMError(LinuxVMError::Code::launchFailed, message);
    }

    ++m_bootSerial;
    // Before the status: whatever its change sets off finds no silence.
    m_lastLivenessCheck = std::chrono::steady_clock::now();
    noteRunnerAlive(true);
    setStatus(LinuxVMStatus::running);
    m_heartbeat.start();
    if (m_fromSavedBoot) {
        auto clock = setGuestClock();
        co_await clock;
        if (!self)
            co_return;
    }
    for (const char* line : kSetupLines) {
        co_await runCommand(QString::fromLatin1(line), kSetupTimeoutSeconds);
        if (!self)
            co_return;
    }
    if (m_status == LinuxVMStatus::running) {
        qCInfo(lcVm) << "LinuxVM: guest ready, boot" << m_bootSerial;
        emit booted(m_bootSerial);
    }
}

QString LinuxVM::savedBootDirectory() const
{
    if (!m_options.keepBootState)
        return {};
    if (!m_options.bootStateDirectory.isEmpty())
        return m_options.bootStateDirectory;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return cache.isEmpty() ? QString() : QDir(cache).filePath(QStringLiteral("vm-boots"));
}

QByteArray LinuxVM::goLine()
{
    QByteArray seed(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(seed.data()), seed.size() / 4);
    return QByteArrayLiteral("go ") + QByteArray::number(QDateTime::currentSecsSinceEpoch()) + ' ' + seed.toHex() + '\n';
}

std::optional<QString> LinuxVM::guestClockStep(const QString& reading, qint64 sentUs, qint64 answeredUs)
{
    static const QRegularExpression shape(QStringLiteral("\\A([0-9]{1,12})\\.([0-9]{6})\\z"));
    const QRegularExpressionMatch match = shape.match(reading);
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 guestUs = match.captured(1).toLongLong() * 1'000'000 + match.captured(2).toLongLong();
    const qint64 stepUs = sentUs + (answeredUs - sentUs) / 2 - guestUs;
    const qint64 size = qAbs(stepUs);
    // A step from the clock as date reads it: the time date takes to start
    // does not count.
    return QStringLiteral("date -s '%1%2.%3 seconds' >/dev/null")
        .arg(stepUs < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(size / 1'000'000)
        .arg(size % 1'000'000, 6, 10, QLatin1Char('0'));
}

QCoro::Task<void> LinuxVM::setGuestClock()
{
    // The guest took the host's time at its go in whole seconds, and the
    // go waited in the socket while the saved machine was read in (a
    // second or more when the computer is busy).
    QPointer<LinuxVM> self(this);
    const auto microsecondsNow = [] {
        return qint64(std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
    };
    const qint64 sent = microsecondsNow();
    // A shell builtin: no process start lies between the reading and its answer.
    auto reading = runCommand(QStringLiteral("printf %s \"$EPOCHREALTIME\""), kSetupTimeoutSeconds);
    const GuestCommandResult read = co_await reading;
    const qint64 answered = microsecondsNow();
    if (!self)
        co_return;
    const std::optional<QString> step = read.exitCode == 0 ? guestClockStep(read.output, sent, answered) : std::nullopt;
    if (!step) {
        qCWarning(lcVm).noquote() << "LinuxVM: could not read the guest's clock:" << RedactedPreview::left(read.output, 200);
        co_return;
    }
    auto stepping = runCommand(*step, kSetupTimeoutSeconds);
    const GuestCommandResult stepped = co_await stepping;
    if (!self)
        co_return;
    if (stepped.exitCode != 0)
        qCWarning(lcVm).noquote() << "LinuxVM: could not set the guest's clock:" << RedactedPreview::left(stepped.output, 200);
    else
        qCInfo(lcVm).noquote() << "LinuxVM: set the guest's clock with" << *step << "to within"
                                << (answered - sent) / 2000 << "ms";
}

void LinuxVM::handleControlBytes(const QByteArray& bytes)
{
    m_controlBuffer.append(bytes);
    for (qsizetype end = m_controlBuffer.indexOf('\n'); end >= 0; end = m_controlBuffer.indexOf('\n')) {
        const QByteArray line = m_controlBuffer.left(end).trimmed();
        m_controlBuffer.remove(0, end + 1);
        if (line == "checkpoint") {
            runDetached(passCheckpoint(), lcVm, QStringLiteral("LinuxVM: checkpoint"));
        } else if (line.startsWith("probe ")) {
            // The console loop's word on the runner's threads, one state
            // letter each: waiting for a core (R) or the disk (D), the
            // runner is at work in a busy guest.
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 3) {
                m_guestAnswered = true;
                m_runnerStates = fields.at(2).left(64);
                if (m_runnerStates.contains('R') || m_runnerStates.contains('D'))
                    noteRunnerAlive(false);
            }
        }
    }
    if (m_controlBuffer.size() > 4096)
        m_controlBuffer.clear();
}

QCoro::Task<void> LinuxVM::passCheckpoint()
{
    QPointer<LinuxVM> self(this);
    QPointer<QProcess> process(m_process);
    if (m_saveAtCheckpoint && !QFileInfo::exists(m_savedBootPath) && !roomToSaveMachine()) {
        m_saveAtCheckpoint = false;
        qCInfo(lcVm).noquote() << "LinuxVM: the booted machine is not saved: the disk of" << savedBootDirectory() << "has"
                                << GuestDiskGuard::sizeText(GuestDiskGuard::freeBytes(savedBootDirectory())) << "free, too little for one beside the"
                                << GuestDiskGuard::sizeText(GuestDiskGuard::stopLineBytes(savedBootDirectory())) << "kept free";
    }
    if (m_saveAtCheckpoint && !QFileInfo::exists(m_savedBootPath)) {
        m_saveAtCheckpoint = false;
        const bool saved = co_await saveMachine(m_savedBootPath);
        if (!self || m_process != process || !process)
            co_return;
        if (saved) {
            // A machine resumed after its save does not always come back
            // (its console stalls): this guest starts from the saved
            // machine, as later ones will.
            m_relaunchFromSavedBoot = true;
            releaseMachine();
            emit bootProgress();
            co_return;
        }
    }
    sendControl(goLine());
}

QCoro::Task<bool> LinuxVM::saveMachine(QString path)
{
    QPointer<LinuxVM> self(this);
    QPointer<QemuMonitor> monitor(m_monitor);
    if (!monitor)
        co_return false;
    static int saves = 0;
    // Written aside and moved in whole: a guest never starts from a part.
    const QString partial = QStringLiteral("%1.partial-%2-%3").arg(path).arg(QCoreApplication::applicationPid()).arg(++saves);
    QFile file(partial);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcVm).noquote() << "LinuxVM: could not save the booted machine:" << file.errorString();
        co_return false;
    }
    QElapsedTimer clock;
    clock.start();
    QString error;
    bool saved = false;
    const QJsonObject events{{QStringLiteral("capabilities"),
                              QJsonArray{QJsonObject{{QStringLiteral("capability"), QStringLiteral("events")},
                                                     {QStringLiteral("state"), true}}}}};
    const QJsonObject name{{QStringLiteral("fdname"), QStringLiteral("boot-state")}};
    const QJsonObject uri{{QStringLiteral("uri"), QStringLiteral("fd:boot-state")}};
    std::optional<QJsonObject> answer =
        co_await monitor->execute(QStringLiteral("migrate-set-capabilities"), events, std::chrono::seconds(10), &error);
    if (answer && monitor)
        answer = co_await monitor->execute(QStringLiteral("getfd"), name, std::chrono::seconds(10), &error, file.handle());
    if (answer && monitor)
        answer = co_await monitor->execute(QStringLiteral("migrate"), uri, std::chrono::seconds(10), &error);
    while (answer && monitor) {
        const std::optional<QJsonObject> event = co_await monitor->nextEvent(QStringLiteral("MIGRATION"), std::chrono::seconds(120));
        const QString status = event ? event->value(QLatin1String("status")).toString() : QStringLiteral("no answer");
        if (status == QLatin1String("completed")) {
            saved = true;
            break;
        }
        if (status != QLatin1String("setup") && status != QLatin1String("active") && status != QLatin1String("device")) {
            error = QStringLiteral("the save ended: %1").arg(status);
            break;
        }
    }
    if (!self)
        co_return false;
    file.close();
    if (saved && !QFile::rename(partial, path)) {
        saved = false;
        error = QStringLiteral("could not move %1 to %2").arg(partial, path);
    }
    if (!saved) {
        QFile::remove(partial);
        qCWarning(lcVm).noquote() << "LinuxVM: could not save the booted machine:" << error;
        // A failed save leaves the machine running, or paused.
        const QJsonObject none;
        if (monitor)
            co_await monitor->execute(QStringLiteral("cont"), none, std::chrono::seconds(10));
        co_return false;
    }
    qCInfo(lcVm).noquote() << "LinuxVM: saved the booted machine in" << clock.elapsed() << "ms to" << path;
    // Older kinds of machine (other images, another emulator) give way.
    QFileInfoList kept = QDir(QFileInfo(path).absolutePath())
                             .entryInfoList({QStringLiteral("*.state")}, QDir::Files, QDir::Time);
    for (qsizetype i = kSavedBootsKept; i < kept.size(); ++i)
        QFile::remove(kept.at(i).absoluteFilePath());
    co_return true;
}

QCoro::Task<void> LinuxVM::launchQemu(QString kernel, QString initrd, QString rootDisk, bool useKvm, bool mayRestore)
{
    releaseMachine();
    if (!m_runtimeDirectory.isValid())
        throw LinuxVMError(LinuxVMError::Code::launchFailed, QStringLiteral("Could not create a folder for the VM's runtime files."));

    QString program = m_options.qemuProgram;
    if (!program.contains(QLatin1Char('/')))
        program = QStandardPaths::findExecutable(program);
    if (program.isEmpty() || !QFileInfo(program).isExecutable()) {
        throw LinuxVMError(LinuxVMError::Code::launchFailed,
                           QStringLiteral("QEMU (%1) is not installed. Install the package qemu-system-x86.")
                               .arg(m_options.qemuProgram));
    }

    int console[2];
    int control[2];
    int serial[2];
    int monitor[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, console) != 0)
        throw LinuxVMError(LinuxVMError::Code::launchFailed, QStringLiteral("Could not create the VM console."));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        ::close(console[0]);
        ::close(console[1]);
        throw LinuxVMError(LinuxVMError::Code::launchFailed, QStringLiteral("Could not create the VM console."));
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, serial) != 0) {
        for (int fd : {console[0], console[1], control[0], control[1]})
            ::close(fd);
        throw LinuxVMError(LinuxVMError::Code::launchFailed, QStringLiteral("Could not create the VM console."));
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, monitor) != 0) {
        for (int fd : {console[0], console[1], control[0], control[1], serial[0], serial[1]})
            ::close(fd);
        throw LinuxVMError(LinuxVMError::Code::launchFailed, QStringLiteral("Could not create the VM console."));
    }

    QemuLaunchPlan plan;
    plan.kernelPath = kernel;
    plan.initrdPath = initrd;
    plan.rootDiskPath = rootDisk;
    plan.sharedDirectory = m_sharedDirectory;
    plan.serialFd = serial[1];
    plan.consoleFd = console[1];
    plan.controlFd = control[1];
    plan.monitorFd = monitor[1];
    plan.useKvm = useKvm;
    // KVM hands over from SeaBIOS in moments; emulated, it is a third of a second.
    if (!useKvm)
        plan.firmwarePath = minimalFirmwarePath(program);
    plan.options = m_options;
    // The disk guard's margin covers writes at this pace; a shared folder
    // with a bound has its room set aside already.
    plan.diskWriteBytesPerSecond = GuestDiskGuard::writeBytesPerSecond;
    if (shareIsUnbounded())
        plan.sharedFolderWriteBytesPerSecond = GuestDiskGuard::writeBytesPerSecond;
    if (!m_networkProxy->isListening())
        m_networkProxy->listen(m_runtimeDirectory.filePath(QStringLiteral("net.sock")));
    plan.proxySocketPath = m_networkProxy->socketPath();
    plan.relayProgram = QStandardPaths::findExecutable(QStringLiteral("socat"));
    m_relayLogPath = m_runtimeDirectory.filePath(QStringLiteral("relay.log"));
    plan.relayLogPath = m_relayLogPath;
    if (plan.relayProgram.isEmpty())
        qCWarning(lcVm) << "LinuxVM: socat is not installed (package socat); the guest has no network";
    else if (guestProxyForward(plan).isEmpty())
        qCWarning(lcVm).noquote() << "LinuxVM: the proxy's path" << plan.proxySocketPath << "cannot be handed to QEMU; the guest has no network";
    // A saved machine under software emulation only: with KVM a boot
    // takes a second or two.
    m_savedBootPath.clear();
    m_fromSavedBoot = false;
    m_saveAtCheckpoint = false;
    m_relaunchFromSavedBoot = false;
    int incoming = -1;
    if (const QString folder = savedBootDirectory(); !useKvm && !folder.isEmpty()) {
        const QString path = QDir(folder).filePath(savedBootKey(plan, program) + QStringLiteral(".state"));
        // The saved machine holds no secret, but nobody else's may be taken
        // for it.
        if (QDir().mkpath(folder)
            && QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
            m_savedBootPath = path;
            if (mayRestore) {
                incoming = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
                m_fromSavedBoot = incoming >= 0;
                m_saveAtCheckpoint = !m_fromSavedBoot;
            }
            if (m_fromSavedBoot) {
                plan.incomingFd = incoming;
                // Marks it used, so it outlives less used ones.
                QFile state(path);
                if (state.open(QIODevice::ReadWrite))
                    state.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
            }
        }
    }
    m_controlBuffer.clear();
    QFile::remove(serialLogPath());
    QFile::remove(serialLogPath() + QStringLiteral(".1"));
    m_serialLogSize = 0;
    m_serialTail.clear();

    auto* process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(qemuArguments(plan));
    process->setProcessChannelMode(QProcess::MergedChannels);
    const int consoleChild = console[1];
    const int controlChild = control[1];
    const int serialChild = serial[1];
    const int monitorChild = monitor[1];
    process->setChildProcessModifier([consoleChild, controlChild, serialChild, monitorChild, incoming] {
        // Only QEMU inherits its ends of the sockets, and it goes when we do.
        ::fcntl(consoleChild, F_SETFD, 0);
        ::fcntl(controlChild, F_SETFD, 0);
        ::fcntl(serialChild, F_SETFD, 0);
        ::fcntl(monitorChild, F_SETFD, 0);
        if (incoming >= 0)
            ::fcntl(incoming, F_SETFD, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A session of its own puts the emulator in its own scheduling
        // group (autogroup): a build started from the app's terminal then
        // shares the cores with the guest as a whole instead of thread by
        // thread, which left an emulated guest a sliver of a core.
        ::setsid();
    });
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process, kvm = plan.useKvm] {
        m_qemuOutputTail.append(process->readAllStandardOutput());
        if (m_qemuOutputTail.size() > 8192)
            m_qemuOutputTail = m_qemuOutputTail.right(8192);
        if (kvm && process == m_process && !m_kvmStopped && m_qemuOutputTail.contains(kKvmInternalError)) {
            m_kvmStopped = true;
            emit bootProgress();
        }
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus exitStatus) {
        if (process == m_process)
            handleProcessFinished(exitCode, exitStatus == QProcess::CrashExit);
    });

    m_qemuOutputTail.clear();
    m_kvmStopped = false;
    m_qemuExit.reset();
    m_shellReady = false;
    m_capture.clear();
    m_readyToken.clear();
    qCInfo(lcVm).noquote() << "LinuxVM: starting" << program << (plan.useKvm ? "with KVM" : "with software emulation")
                            << (m_fromSavedBoot ? QStringLiteral("from the saved machine %1").arg(m_savedBootPath) : QString());
    // The child has its ends once start() returns; the wait for the start
    // to be confirmed runs on the event loop.
    process->start();
    ::close(console[1]);
    ::close(control[1]);
    ::close(serial[1]);
    ::close(monitor[1]);
    if (incoming >= 0)
        ::close(incoming);
    // Held from here, so closing the VM during the start hands it over too.
    m_process = process;
    // Killed should the app's quit not end in time.
    if (process->state() != QProcess::NotRunning)
        m_qemuQuitHold = QuitDeadline::holdChild(process->processId());
    m_deprivation.watch(process->state() != QProcess::NotRunning ? process->processId() : 0);
    // What each part of those disks uses as the watch begins: a stop
    // names what grew. A walk of a large folder takes seconds: it runs
    // beside the watch, off this thread.
    m_watchedDisks = guestDisks();
    m_usesAtWatch = QtConcurrent::run([disks = m_watchedDisks, abandoned = m_walksAbandoned] {
        return GuestDiskGuard::uses(disks, abandoned.get());
    });
    m_diskGuard->takeTrip();
    if (process->state() != QProcess::NotRunning && !m_diskGuard->watch(process->processId(), m_watchedDisks)) {
        qCWarning(lcVm) << "LinuxVM: the guest's disks cannot be watched; QEMU is ended";
        process->kill();
    }
    QPointer<LinuxVM> self(this);
    QPointer<QProcess> watched(process);
    bool started = process->state() == QProcess::Running;
    if (process->state() == QProcess::Starting) {
        auto waiter = qCoro(process);
        started = co_await waiter.waitForStarted(std::chrono::seconds(10));
    }
    if (!self) {
        ::close(console[0]);
        ::close(control[0]);
        ::close(serial[0]);
        ::close(monitor[0]);
        co_return;
    }
    if (!watched || !started) {
        const QString reason = watched ? watched->errorString() : QStringLiteral("the process went away");
        m_process = nullptr;
        if (watched)
            retireProcess(watched, 0);
        ::close(console[0]);
        ::close(control[0]);
        ::close(serial[0]);
        ::close(monitor[0]);
        throw LinuxVMError(LinuxVMError::Code::launchFailed, QStringLiteral("QEMU could not be started: %1").arg(reason));
    }

    m_console = new QLocalSocket(this);
    m_console->setSocketDescriptor(console[0], QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    connect(m_console, &QLocalSocket::readyRead, this, [this] {
        if (m_console)
            handleConsoleBytes(m_console->readAll());
    });
    m_control = new QLocalSocket(this);
    m_control->setSocketDescriptor(control[0], QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    connect(m_control, &QLocalSocket::readyRead, this, [this] {
        if (m_control)
            handleControlBytes(m_control->readAll());
    });
    m_monitor = new QemuMonitor(monitor[0], this);
    // A restored guest waits at its checkpoint for its go, which waits in
    // the socket until the guest reads it.
    if (m_fromSavedBoot)
        sendControl(goLine());
    m_serial = new QLocalSocket(this);
    m_serial->setSocketDescriptor(serial[0], QLocalSocket::ConnectedState, QIODevice::ReadOnly);
    connect(m_serial, &QLocalSocket::readyRead, this, [this] {
        if (m_serial)
            appendSerial(m_serial->readAll());
    });
}

void LinuxVM::setAcceleration(bool kvm, const QString& withoutKvm)
{
    const QString text = kvm ? QStringLiteral("KVM (hardware virtualisation)")
                             : QStringLiteral("Software emulation: %1").arg(withoutKvm);
    if (text == m_acceleration)
        return;
    m_acceleration = text;
    emit accelerationChanged();
}

QString LinuxVM::qemuFailureText() const
{
    // A signal is the cause whatever QEMU printed before it.
    if (m_qemuExit && m_qemuExit->second)
        return QStringLiteral("QEMU was ended by signal %1 (%2)").arg(m_qemuExit->first).arg(QString::fromLocal8Bit(::strsignal(m_qemuExit->first)));
    const QStringList lines = QString::fromUtf8(m_qemuOutputTail).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (!lines.isEmpty())
        return lines.last().trimmed();
    // The kernel's console says why only when the kernel panicked; its last
    // line otherwise is whatever the guest printed last.
    const QStringList kernel = bootLog(50);
    for (auto line = kernel.crbegin(); line != kernel.crend(); ++line) {
        if (line->contains(QLatin1String("Kernel panic")))
            return line->trimmed();
    }
    if (m_qemuExit)
        return QStringLiteral("QEMU exited with status %1").arg(m_qemuExit->first);
    return QStringLiteral("QEMU exited");
}

void LinuxVM::releaseMachine()
{
    if (m_console) {
        m_console->disconnect(this);
        m_console->abort();
        m_console->deleteLater();
    }
    if (m_control) {
        m_control->disconnect(this);
        m_control->abort();
        m_control->deleteLater();
    }
    if (m_monitor)
        m_monitor->deleteLater();
    m_monitor = nullptr;
    if (m_serial) {
        // What QEMU printed last is often why it ended.
        appendSerial(m_serial->readAll());
        m_serial->disconnect(this);
        m_serial->abort();
        m_serial->deleteLater();
    }
    m_heartbeat.stop();
    m_deprivation.watch(0);
    m_diskGuard->stop();
    if (const std::optional<GuestDiskGuard::Trip> trip = m_diskGuard->takeTrip(); trip && m_process)
        noteDiskStop(*trip);
    if (m_process) {
        m_process->disconnect(this);
        if (m_process->state() != QProcess::NotRunning)
            m_process->kill();
        retireProcess(m_process, 0);
    }
    QuitDeadline::release(std::exchange(m_qemuQuitHold, 0));
    m_console = nullptr;
    m_control = nullptr;
    m_serial = nullptr;
    m_process = nullptr;
    m_shellReady = false;
}

void LinuxVM::handleProcessFinished(int exitCode, bool crashed)
{
    // The guard's own kill is no crash: the stop says why.
    if (m_diskGuard->trip())
        qCInfo(lcVm) << "LinuxVM: QEMU was ended by the disk guard";
    else
        qCInfo(lcVm) << "LinuxVM: QEMU exited with code" << exitCode << (crashed ? "(crashed)" : "");
    m_qemuExit = std::pair(exitCode, crashed);
    forwardRelayLog();
    const LinuxVMStatus before = m_status;
    const QString failure = qemuFailureText();
    releaseMachine();
    if (before == LinuxVMStatus::booting) {
        // start() reports it.
        emit bootProgress();
        emit machineEnded();
        return;
    }
    if (before == LinuxVMStatus::running || before == LinuxVMStatus::shuttingDown || before == LinuxVMStatus::recovering) {
        if (!m_diskGuardStop.isEmpty()) {
            setStatus(LinuxVMStatus::error);
            setErrorMessage(m_diskGuardStop);
        } else if (crashed || exitCode != 0) {
            setStatus(LinuxVMStatus::error);
            setErrorMessage(QStringLiteral("The Linux VM stopped unexpectedly: %1").arg(failure));
        } else {
            setStatus(LinuxVMStatus::stopped);
        }
    }
    failAllCommands();
    emit machineEnded();
}

QCoro::Task<bool> LinuxVM::waitForMachineEnd(std::chrono::milliseconds timeout)
{
    // QEMU's end arrives through handleProcessFinished, which releases the
    // process object; wait on our own signal rather than on that object.
    QPointer<LinuxVM> self(this);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (self && m_process) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0)
            break;
        co_await SignalWait(this, &LinuxVM::machineEnded).within(remaining);
    }
    co_return !self || !m_process;
}

QCoro::Task<void> LinuxVM::stop()
{
    if (!m_process || (m_status != LinuxVMStatus::running && m_status != LinuxVMStatus::recovering))
        co_return;
    setStatus(LinuxVMStatus::shuttingDown);
    QPointer<LinuxVM> self(this);

    // Behind any earlier commands, so they finish first.
    // A runner being restarted may never answer: the control port then.
    bool ended = false;
    if (m_shellReady) {
        // Its limit counts from its start: the commands before it end by
        // their own.
        QFuture<GuestCommandResult> poweroff = enqueueCommand(QStringLiteral("poweroff"), QStringList(), 5, false, true)->future();
        co_await poweroff;
        if (!self)
            co_return;
        ended = co_await waitForMachineEnd(std::chrono::milliseconds(2000));
    }
    if (!self)
        co_return;
    if (!ended) {
        sendControl("poweroff\n");
        ended = co_await waitForMachineEnd(std::chrono::milliseconds(1000));
        if (!self)
            co_return;
    }
    if (!ended && m_process) {
        m_process->terminate();
        co_await waitForMachineEnd(std::chrono::milliseconds(3000));
        if (!self)
            co_return;
    }
    releaseMachine();
    if (m_status == LinuxVMStatus::shuttingDown || m_status == LinuxVMStatus::error)
        setStatus(LinuxVMStatus::stopped);
    failAllCommands();
}
