/*
 * Turns the state of the Linux VM, its bridge and its folders into the texts, colours and enabled
 * controls of a readiness panel, and runs boot, restart and repair. Bridge and VM state is read
 * afresh through bridge() on every query, and watchBridge() forwards its changes as stateChanged.
 * Facts about the disk are cached in m_diskInfo, which checkDiskAssets() and
 * checkSharedFolderUsage() fill, partly on timers. Each control starts a detached coroutine that
 * can outlive this object, so it checks a QPointer to itself after waiting and ends with
 * controlFinished.
 */
#include "vm/views/VMReadinessViewModel.h"

#include "core/AppSupportDirectory.h"
#include "core/Color.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/BootImageLocation.h"
#include "vm/guest/GuestDiskGuard.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/guest/SharedFolderLimit.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QStorageInfo>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>



namespace {

constexpr int kShownBootLogLines = 50;

} // namespace

// A null vmState is accepted: bridge() then returns null and the panel shows "Not Initialized".
// The usage timer runs for the object's whole life, whereas the build timer is only set up here
// and is started and stopped by watchImagesBuild().
VMReadinessViewModel::VMReadinessViewModel(VMState* vmState, QObject* parent) : QObject(parent), m_vmState(vmState)
{
    if (vmState)
        connect(vmState, &VMState::linuxBridgeChanged, this, &VMReadinessViewModel::watchBridge);
    watchBridge();
    checkDiskAssets();
    // The guest fills the folder while nobody asks: looked at every few
    // seconds (one statvfs).
    m_usageTimer.setInterval(5000);
    connect(&m_usageTimer, &QTimer::timeout, this, &VMReadinessViewModel::checkSharedFolderUsage);
    m_usageTimer.start();
    // The images arrive minutes after the app starts (./scripts/run builds
    // them beside it): the panel notices the build's end by itself.
    m_imagesBuildTimer.setInterval(2000);
    // checkDiskAssets() above may already have started this timer; setting the interval on a
    // running timer applies to it as well. A tick does the full disk check only once the build is
    // no longer running, so the ticks during a build stay cheap.
    connect(&m_imagesBuildTimer, &QTimer::timeout, this, [this] {
        if (!m_imagesBuild || !isBootImagesBuildRunning(m_imagesBuildFolder, *m_imagesBuild))
            checkDiskAssets();
    });
}

// Looked up on each call because the VM state can change its bridge. Null when the VM state is
// gone or has no bridge, so callers must check.
LinuxBridge* VMReadinessViewModel::bridge() const
{
    return m_vmState ? m_vmState->linuxBridge() : nullptr;
}

// Moves the signal connections from the previous bridge and VM to the current ones. The old ones
// are dropped first, or watching the same object again would deliver each signal twice. Both are
// held by QPointer, so one already destroyed is simply skipped.
void VMReadinessViewModel::watchBridge()
{
    if (m_watchedBridge)
        m_watchedBridge->disconnect(this);
    if (m_watchedVM)
        m_watchedVM->disconnect(this);
    m_watchedBridge = bridge();
    m_watchedVM = m_watchedBridge ? m_watchedBridge->linuxVM() : nullptr;
    if (m_watchedBridge) {
        connect(m_watchedBridge, &LinuxBridge::isReadyChanged, this, &VMReadinessViewModel::stateChanged);
        connect(m_watchedBridge, &LinuxBridge::isBootingChanged, this, &VMReadinessViewModel::stateChanged);
        connect(m_watchedBridge, &LinuxBridge::preparationFailureChanged, this, &VMReadinessViewModel::stateChanged);
        connect(m_watchedBridge, &LinuxBridge::preparationWarningChanged, this, &VMReadinessViewModel::stateChanged);
    }
    // The guest's own status: QEMU can end while the bridge is idle.
    if (m_watchedVM) {
        connect(m_watchedVM, &LinuxVM::statusChanged, this, &VMReadinessViewModel::stateChanged);
        // The bound is mounted as the guest starts, and the folder is in use.
        connect(m_watchedVM, &LinuxVM::statusChanged, this, &VMReadinessViewModel::checkSharedFolderUsage);
        connect(m_watchedVM, &LinuxVM::errorMessageChanged, this, &VMReadinessViewModel::stateChanged);
        connect(m_watchedVM, &LinuxVM::accelerationChanged, this, &VMReadinessViewModel::stateChanged);
        // diskStopNotice() hides a stop by comparing its text with the dismissed one. Forgetting
        // that text once the stop is cleared lets a second stop with the same wording appear.
        connect(m_watchedVM, &LinuxVM::diskStopChanged, this, [this] {
            // A later stop is shown again, whatever it says.
            if (m_watchedVM && m_watchedVM->diskStop().isEmpty())
                m_dismissedDiskStop.clear();
            emit stateChanged();
        });
    }
    // Emitted without a bridge as well, so that losing it takes the panel back to "Not
    // Initialized".
    emit stateChanged();
}

QColor VMReadinessViewModel::secondaryColor() { return Color::initHex(u"#8E8E93"); }
QColor VMReadinessViewModel::greenColor() { return Color::initHex(u"#34C759"); }
QColor VMReadinessViewModel::orangeColor() { return Color::initHex(u"#FF9500"); }
QColor VMReadinessViewModel::redColor() { return Color::initHex(u"#FF3B30"); }

// Picks the panel's look from the first condition that matches, so the order of the tests matters.
// Kind, title and icon are views and must point at literals, which live as long as the program;
// only the detail is an owned string, because it can be composed at run time.
VMReadinessViewModel::StateLook VMReadinessViewModel::stateLook() const
{
    const LinuxBridge* linuxBridge = bridge();
    if (!linuxBridge)
        return {u"noBridge", u"Not Initialized", QStringLiteral("LinuxBridge not available"), u"stop.circle", secondaryColor()};
    const LinuxVM* vm = linuxBridge->linuxVM();
    const bool running = vm && vm->isRunning();
    // Both are needed: a bridge that still counts as ready says nothing about a guest that has
    // since ended.
    if (linuxBridge->isReady() && running)
        return {u"running", u"Running", QStringLiteral("Debian Linux VM is running and accepting commands"),
                u"checkmark.circle.fill", greenColor()};
    // The runner stopped answering: the VM restarts it, or the guest.
    if (vm && vm->status() == LinuxVMStatus::recovering)
        return {u"recovering", u"Recovering...",
                vm->errorMessage().isEmpty() ? QStringLiteral("The guest stopped answering; restarting it") : vm->errorMessage(),
                u"arrow.triangle.2.circlepath", orangeColor()};
    // Tested before the failure below, so that a retry under way shows as booting even if the text
    // of the last failure is still set.
    if (linuxBridge->isBooting())
        return {u"booting", u"Booting...", QStringLiteral("VM is starting up, please wait"), u"arrow.triangle.2.circlepath",
                orangeColor()};
    // QEMU runs, but the guest takes no command: say so, never "Stopped".
    if (running && !linuxBridge->preparationFailure().isEmpty())
        return {u"error", u"Error",
                QStringLiteral("The VM is running, but %1. Boot again to retry, or restart the VM.")
                    .arg(linuxBridge->preparationFailure()),
                u"xmark.circle.fill", redColor()};
    if (running)
        return {u"booting", u"Starting...", QStringLiteral("VM is running; its setup has not finished"),
                u"arrow.triangle.2.circlepath", orangeColor()};
    // Reached only when the VM is not running, so the error is about a guest that has ended or
    // never came up.
    if (vm && vm->status() == LinuxVMStatus::error)
        return {u"error", u"Error",
                vm->errorMessage().isEmpty() ? QStringLiteral("The Linux VM stopped unexpectedly") : vm->errorMessage(),
                u"xmark.circle.fill", redColor()};
    // What remains, including a bridge that has no VM object yet.
    return {u"stopped", u"Stopped", QStringLiteral("VM will auto-start on first use"), u"stop.circle", secondaryColor()};
}

QString VMReadinessViewModel::accelerationText() const
{
    const LinuxBridge* linuxBridge = bridge();
    const LinuxVM* vm = linuxBridge ? linuxBridge->linuxVM() : nullptr;
    return vm ? vm->acceleration() : QString();
}

// Works from the cached m_diskInfo alone, first match first. The last case is a folder that exists
// while the guest is down and no problem with its limit is known, which is why it is shown in
// neutral grey rather than orange.
VMReadinessViewModel::FolderLook VMReadinessViewModel::sharedFolderLook() const
{
    if (!m_diskInfo.sharedFolderPresent)
        return {u"Not created yet", u"xmark.circle.fill", orangeColor()};
    if (m_diskInfo.sharedFolderMounted)
        return {u"Mounted", u"checkmark.circle.fill", greenColor()};
    // The guest writes into the folder as it is, or would: no bound holds it.
    if (m_diskInfo.sharedFolderInUse || !m_diskInfo.sharedFolderLimitProblem.isEmpty())
        return {u"Not mounted: no size limit", u"exclamationmark.triangle.fill", orangeColor()};
    return {u"Not mounted yet", u"stop.circle", secondaryColor()};
}

// Collects independent warnings, one per line; an empty result means there is nothing to warn
// about.
QString VMReadinessViewModel::warningText() const
{
    const LinuxBridge* linuxBridge = bridge();
    QStringList warnings;
    if (linuxBridge && !linuxBridge->preparationWarning().isEmpty()) {
        warnings << linuxBridge->preparationWarning();
        // Compared by text: the line about the failed repair goes away as soon as the bridge
        // reports a different warning.
        if (linuxBridge->preparationWarning() == m_warningAfterFailedRepair)
            warnings << QStringLiteral("Repair failed: the fault above remains.");
    }
    // The full flag is set only while the folder has a limit, so sharedFolderUsage() has text to
    // insert here. A full folder and a missing limit therefore exclude each other.
    if (m_diskInfo.sharedFolderFull)
        warnings << QStringLiteral("The shared folder is full (%1): the workspace cannot write more to /mnt/shared, and file "
                                   "transfers fail until files there are removed.")
                        .arg(sharedFolderUsage());
    else if (!m_diskInfo.sharedFolderLimitProblem.isEmpty())
        warnings << QStringLiteral("The shared folder has no size limit (%1): the workspace can fill this computer's disk "
                                   "through /mnt/shared until %2 are left; then it is stopped.")
                        .arg(m_diskInfo.sharedFolderLimitProblem,
                             GuestDiskGuard::sizeText(m_diskInfo.unboundedShareStopLineBytes));
    if (!m_diskInfo.sharedFolderLimitNotice.isEmpty())
        warnings << m_diskInfo.sharedFolderLimitNotice;
    if (!m_diskInfo.diskRoomNotice.isEmpty())
        warnings << m_diskInfo.diskRoomNotice;
    return warnings.join(QLatin1Char('\n'));
}

// Empty both when there is no stop and when the current one has been dismissed.
QString VMReadinessViewModel::diskStopNotice() const
{
    const LinuxBridge* linuxBridge = bridge();
    const QString stop = linuxBridge && linuxBridge->linuxVM() ? linuxBridge->linuxVM()->diskStop() : QString();
    return stop == m_dismissedDiskStop ? QString() : stop;
}

void VMReadinessViewModel::dismissDiskStopNotice()
{
    m_dismissedDiskStop = diskStopNotice();
    emit stateChanged();
}

QString VMReadinessViewModel::sharedFolderUsage() const
{
    if (m_diskInfo.sharedFolderLimitBytes <= 0)
        return {};
    return QStringLiteral("%1 of %2 used")
        .arg(GuestDiskGuard::sizeText(m_diskInfo.sharedFolderUsedBytes),
             GuestDiskGuard::sizeText(m_diskInfo.sharedFolderLimitBytes));
}

// Gathers the cheap facts from the VM at once and reads the mount's fill level on a worker thread,
// so a slow mount cannot freeze the window. Signals go out only when a value differs; otherwise
// the timer would make QML evaluate its bindings again every five seconds.
void VMReadinessViewModel::checkSharedFolderUsage()
{
    const LinuxBridge* linuxBridge = bridge();
    const LinuxVM* vm = linuxBridge ? linuxBridge->linuxVM() : nullptr;
    // Mounted only while a fuse2fs serves it: one that ended leaves a plain folder.
    const bool mounted = vm && vm->sharedFolderBoundServed();
    const LinuxVMStatus status = vm ? vm->status() : LinuxVMStatus::stopped;
    // Shutting down still counts as in use, since the guest may not have ended yet.
    const bool inUse = status == LinuxVMStatus::booting || status == LinuxVMStatus::running
        || status == LinuxVMStatus::recovering || status == LinuxVMStatus::shuttingDown;
    const qint64 limit = mounted ? vm->sharedFolderLimitBytes() : 0;
    const QString problem = vm ? vm->sharedFolderLimitProblem() : QString();
    const QString notice = vm ? vm->sharedFolderLimitNotice() : QString();
    // Worked out only when the limit has a problem, the one case in which warningText() shows it.
    const qint64 floor = vm && !problem.isEmpty() ? GuestDiskGuard::stopLineBytes(vm->sharedDirectory()) : 0;
    const QString room = vm ? vm->diskRoomNotice() : QString();
    // How full the mount is comes from its fuse2fs, which may not answer:
    // asked off this thread, the last answer shown meanwhile.
    const qint64 used = limit > 0 ? m_diskInfo.sharedFolderUsedBytes : 0;
    // Without a limit the old reading means nothing, so it is reset instead of carried over.
    const bool full = limit > 0 && m_diskInfo.sharedFolderFull;
    // One reading at a time: if the mount is slow to answer, further ticks would otherwise pile up
    // blocked worker threads.
    if (limit > 0 && !m_usageAsked) {
        m_usageAsked = true;
        // The path is copied into the worker, which must not touch the VM object from its thread.
        // Passing this to then() brings the result back to this object's thread and drops it if
        // the object has been destroyed.
        QtConcurrent::run([folder = vm->sharedDirectory()] {
            // The hundredth applies to folders above 100 MiB: with 2 GiB in total, 2147483648 /
            // 100 = 21474836 bytes, so the folder is full once less than about 20.5 MiB is
            // available. Below 100 MiB the fixed 1 << 20 bytes decide. Available space leaves out
            // blocks reserved for root, so it can be smaller than the free space used for the
            // first value.
            const QStorageInfo storage(folder);
            // Full: less than a megabyte, or a hundredth, is left.
            return std::pair(qMax<qint64>(0, storage.bytesTotal() - storage.bytesFree()),
                             storage.bytesAvailable() < qMax<qint64>(1 << 20, storage.bytesTotal() / 100));
        }).then(this, [this](std::pair<qint64, bool> usage) {
            m_usageAsked = false;
            // The limit may have gone while the reading was under way; its answer is then dropped,
            // or usage would be recorded for a folder without a limit.
            if (m_diskInfo.sharedFolderLimitBytes <= 0
                || (usage.first == m_diskInfo.sharedFolderUsedBytes && usage.second == m_diskInfo.sharedFolderFull))
                return;
            m_diskInfo.sharedFolderUsedBytes = usage.first;
            m_diskInfo.sharedFolderFull = usage.second;
            emit diskInfoChanged();
            emit stateChanged();
        });
    }
    // Each field assigned below is compared here. A field added to one list must be added to the
    // other, or its changes go unnoticed.
    if (mounted == m_diskInfo.sharedFolderMounted && inUse == m_diskInfo.sharedFolderInUse
        && limit == m_diskInfo.sharedFolderLimitBytes && used == m_diskInfo.sharedFolderUsedBytes && full == m_diskInfo.sharedFolderFull
        && problem == m_diskInfo.sharedFolderLimitProblem && notice == m_diskInfo.sharedFolderLimitNotice
        && floor == m_diskInfo.unboundedShareStopLineBytes && room == m_diskInfo.diskRoomNotice)
        return;
    m_diskInfo.sharedFolderMounted = mounted;
    m_diskInfo.sharedFolderInUse = inUse;
    m_diskInfo.sharedFolderLimitBytes = limit;
    m_diskInfo.sharedFolderUsedBytes = used;
    m_diskInfo.sharedFolderFull = full;
    m_diskInfo.sharedFolderLimitProblem = problem;
    m_diskInfo.sharedFolderLimitNotice = notice;
    m_diskInfo.unboundedShareStopLineBytes = floor;
    m_diskInfo.diskRoomNotice = room;
    // Both signals are needed: the folder's properties notify through diskInfoChanged, but
    // warningText, built from the same data, through stateChanged.
    emit diskInfoChanged();
    emit stateChanged();
}

bool VMReadinessViewModel::canRepair() const
{
    const LinuxBridge* linuxBridge = bridge();
    return !m_isRepairing && linuxBridge && linuxBridge->canRepairPreparation();
}

void VMReadinessViewModel::repair()
{
    if (!canRepair())
        return;
    // Set before the coroutine starts, so canRepair() refuses a second click while the first
    // repair is running.
    m_isRepairing = true;
    emit stateChanged();
    runDetached(runRepair(), lcVm, QStringLiteral("VMReadinessView: repair"));
}

QCoro::Task<void> VMReadinessViewModel::runRepair()
{
    QPointer<VMReadinessViewModel> self(this);
    QPointer<LinuxBridge> linuxBridge = bridge();
    // Kept from before the repair, because telling whether the repair changed anything needs the
    // old text.
    const QString before = linuxBridge ? linuxBridge->preparationWarning() : QString();
    bool repaired = false;
    if (linuxBridge)
        repaired = co_await linuxBridge->repairPreparation();
    if (!self)
        co_return;
    // A repair that failed and left the warning as it was still says so.
    m_warningAfterFailedRepair.clear();
    // If the warning was "W", the repair returns false and it is still "W", warningText() adds its
    // line about the failed repair. If the text has changed, the new warning stands alone.
    if (!repaired && linuxBridge && !before.isEmpty() && linuxBridge->preparationWarning() == before)
        m_warningAfterFailedRepair = before;
    m_isRepairing = false;
    emit stateChanged();
    emit controlFinished();
}

bool VMReadinessViewModel::canBoot() const
{
    const LinuxBridge* linuxBridge = bridge();
    if (!linuxBridge)
        return true;
    if (linuxBridge->isBooting())
        return false;
    const LinuxVM* vm = linuxBridge->linuxVM();
    if (vm && vm->status() == LinuxVMStatus::recovering)
        return false;
    // A running guest whose setup failed boots "again": the setup is retried.
    const bool running = vm && vm->isRunning();
    // A guest that is not running can be booted. A running one only when its setup failed, which
    // is the case where stateLook() tells the person to boot again.
    return !running || !linuxBridge->preparationFailure().isEmpty();
}

QString VMReadinessViewModel::bootTitle() const
{
    return stateKind() == QLatin1String("error") ? QStringLiteral("Boot Again") : QStringLiteral("Boot");
}

// The VM need not be running: restarting a stopped one simply boots it.
bool VMReadinessViewModel::canRestart() const
{
    return !m_isRebooting && bridge();
}

void VMReadinessViewModel::checkDiskAssets()
{
    // The folders the workspace really uses; without a bridge, the data
    // folder's defaults (created when missing).
    LinuxBridge* linuxBridge = bridge();
    const QString images = linuxBridge && linuxBridge->bootManager() ? linuxBridge->bootManager()->vmDirectory()
                                                                     : appSupportDirectory(QStringLiteral("v2/LinuxVM"));
    QString shared;
    if (linuxBridge) {
        shared = linuxBridge->sharedDirectory();
        // Creates the folder if it is missing and does nothing if it exists, so it is reported as
        // absent below only when it could not be created and nothing is mounted there.
        QDir().mkpath(shared);
    } else {
        shared = appSupportDirectory(QStringLiteral("v2/LinuxTransfer"));
    }

    const QDir folder(images);
    m_diskInfo.kernelPresent = QFileInfo::exists(folder.filePath(QLatin1String(kKernelImageName)));
    const QFileInfo rootDisk(folder.filePath(QLatin1String(kRootDiskImageName)));
    m_diskInfo.rootfsPresent = rootDisk.exists();
    // The shift by 20 turns bytes into whole mebibytes, rounding down: 3221225472 bytes give 3072.
    if (m_diskInfo.rootfsPresent)
        m_diskInfo.rootfsSizeMB = quint64(qMax<qint64>(0, rootDisk.size())) >> 20;
    // Must run before the advice is put together, because it decides whether m_failedImagesBuild
    // is set, and the advice names that build's log.
    watchImagesBuild(images, m_diskInfo.kernelPresent && m_diskInfo.rootfsPresent);
    m_diskInfo.bootImagesAdvice = missingBootImagesAdvice(images);
    if (m_failedImagesBuild)
        m_diskInfo.bootImagesAdvice.prepend(m_failedImagesBuild->log.isEmpty()
                                                ? QStringLiteral("Building the boot images failed.\n")
                                                : QStringLiteral("Building the boot images failed; see its log: %1\n")
                                                      .arg(m_failedImagesBuild->log));
    // A mount whose fuse2fs has ended cannot be read, but the folder is there.
    m_diskInfo.sharedFolderPresent = QFileInfo(shared).isDir() || !SharedFolderLimit::mountedSource(shared).isEmpty();
    m_diskInfo.sharedFolderPath = shared;
    // Sent on each check, changed or not, whereas the usage check that follows signals only
    // differences of its own.
    emit diskInfoChanged();
    checkSharedFolderUsage();

    QStringList logs;
    if (linuxBridge && linuxBridge->linuxVM())
        logs = linuxBridge->linuxVM()->bootLog(kShownBootLogLines);
    // Without a VM the new list is empty, which clears lines left from an earlier one.
    if (logs != m_bootLogs) {
        m_bootLogs = logs;
        emit bootLogsChanged();
    }
}

// Compares the build remembered from the last check with the one running now. While a build runs,
// it is stored and the timer polls. Once it is gone, missing images mean it failed, and present
// ones clear any failure. With no build before or now and images still missing, neither branch
// applies, so an earlier failure stays on show until a new build starts or the images appear.
void VMReadinessViewModel::watchImagesBuild(const QString& images, bool imagesPresent)
{
    std::optional<BootImagesBuild> build = imagesPresent ? std::nullopt : runningBootImagesBuild(images);
    // Images that are present also count as the end of a build, since the running build is not
    // even looked up then.
    const bool ended = m_imagesBuild && !build;
    // A build seen under way that ended without the images failed.
    if (ended && !imagesPresent)
        m_failedImagesBuild = m_imagesBuild;
    else if (imagesPresent || build)
        m_failedImagesBuild.reset();
    // Replaced only after the failure has been copied above; doing it earlier would lose the log
    // path of the build that ended.
    m_imagesBuild = std::move(build);
    m_imagesBuildFolder = images;
    if (m_imagesBuild)
        m_imagesBuildTimer.start();
    else
        m_imagesBuildTimer.stop();
    // The Linux app and the bridge's gate read the boot manager's flag.
    if (LinuxBridge* linuxBridge = bridge(); ended && linuxBridge && linuxBridge->bootManager())
        linuxBridge->bootManager()->checkBootImages();
}

void VMReadinessViewModel::boot()
{
    if (!bridge())
        return;
    // The person asks for it: a stop for the disk's sake no longer holds it.
    if (LinuxVM* vm = bridge()->linuxVM())
        vm->clearDiskStop();
    runDetached(runBoot(), lcVm, QStringLiteral("VMReadinessView: boot"));
}

// An exception from the boot is only logged here; what the panel shows comes from stateLook(). The
// disk check follows on success and failure alike, and also refreshes the boot log lines.
QCoro::Task<void> VMReadinessViewModel::runBoot()
{
    QPointer<VMReadinessViewModel> self(this);
    QPointer<LinuxBridge> linuxBridge = bridge();
    try {
        if (linuxBridge)
            co_await linuxBridge->ensureRunning();
    } catch (const std::exception& error) {
        qCInfo(lcVm) << "VMReadinessView: boot failed —" << error.what();
    }
    if (!self)
        co_return;
    checkDiskAssets();
    emit controlFinished();
}

void VMReadinessViewModel::restart()
{
    if (!canRestart())
        return;
    // Set before the coroutine starts, so canRestart() turns down another restart until
    // runRestart() clears it.
    m_isRebooting = true;
    if (LinuxVM* vm = bridge()->linuxVM())
        vm->clearDiskStop();
    emit stateChanged();
    runDetached(runRestart(), lcVm, QStringLiteral("VMReadinessView: restart"));
}

// Stops the VM, waits for that to finish and boots it through the bridge. With no VM object the
// stop is skipped and only the boot is left.
QCoro::Task<void> VMReadinessViewModel::runRestart()
{
    QPointer<VMReadinessViewModel> self(this);
    QPointer<LinuxBridge> linuxBridge = bridge();
    // Powered off from here, not by a command: a guest whose setup failed
    // takes none.
    QPointer<LinuxVM> vm = linuxBridge ? linuxBridge->linuxVM() : nullptr;
    if (vm)
        co_await vm->stop();
    if (!self)
        co_return;
    // Fetched again, because the VM state may have changed its bridge while the stop was awaited.
    linuxBridge = bridge();
    try {
        if (linuxBridge)
            co_await linuxBridge->ensureRunning();
    } catch (const std::exception& error) {
        qCInfo(lcVm) << "VMReadinessView: restart could not boot the VM —" << error.what();
    }
    if (!self)
        co_return;
    // Reached whether or not the boot threw, since the exception is caught above; otherwise a
    // failed boot would leave Restart disabled.
    m_isRebooting = false;
    emit stateChanged();
    checkDiskAssets();
    emit controlFinished();
}

void VMReadinessViewModel::reveal()
{
    // fromLocalFile() makes a proper file URL, so characters such as # in the path are not taken
    // for URL syntax.
    if (!m_diskInfo.sharedFolderPath.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_diskInfo.sharedFolderPath));
}

// Copies the lines cached by the last checkDiskAssets(), not a fresh reading. With no lines
// cached, the clipboard's former content is still replaced, by empty text.
void VMReadinessViewModel::copyBootLogs()
{
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(m_bootLogs.join(QLatin1Char('\n')));
    }
}
