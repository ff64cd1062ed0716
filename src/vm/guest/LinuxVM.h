#pragma once

#include "vm/guest/GuestCommandResult.h"
#include "vm/guest/GuestDiskGuard.h"
#include "vm/guest/LinuxVMOptions.h"
#include "vm/guest/LinuxVMStatus.h"
#include "vm/guest/QemuCpuDeprivation.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

class GuestNetworkProxy;
class QemuMonitor;
class SharedFolderLimit;
class QLocalSocket;
class QProcess;
template <class T>
class QPromise;

// The Linux guest the workspace runs in: a QEMU child process booted from
// the image folder's kernel, optional initial ramdisk and root disk, with
// a restricted user network whose only way out is the network proxy (see
// GuestNetworkProxy), an entropy device, the shared folder as 9p tag "shared"
// (mounted at /mnt/shared) and two virtio serial ports: the command console
// and a control port that powers the guest off.
//
// Every guest command goes through runCommand: one at a time, in arrival
// order. A command's time limit counts from when it was asked, its wait
// behind other commands included. The guest runs each as its own process
// group in a fresh shell and answers with records naming the command, so
// late output of a timed-out command is never taken for the next command's
// result, and a time-out ends that command's process group only. Main
// thread only.
class LinuxVM : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")
    Q_PROPERTY(QString status READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY statusChanged)
    Q_PROPERTY(QStringList outputBuffer READ outputBuffer NOTIFY outputBufferChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    static constexpr int maxOutputLines = 2000;
    // The console keeps at most this many characters in all; a longer line
    // keeps its end.
    static constexpr qsizetype maxOutputCharacters = 1 << 20;
    // The guest's serial console log: past this it is moved to
    // serial.log.1 (the one older part kept) and begun anew.
    static constexpr qint64 serialLogLimit = 1 << 20;
    // A command keeps this many bytes of its output; the rest is left out as
    // it arrives, so a runaway command cannot fill the app's memory.
    static constexpr qsizetype defaultCommandOutputLimit = 8 << 20;

    explicit LinuxVM(QString sharedDirectory, LinuxVMOptions options = {}, QObject* parent = nullptr);
    ~LinuxVM() override;

    LinuxVMStatus status() const { return m_status; }
    QString statusText() const { return toString(m_status); }
    bool isRunning() const { return m_status == LinuxVMStatus::running; }

    // The console's most recent non-empty lines, oldest first.
    QStringList outputBuffer() const { return m_outputBuffer; }
    void appendOutputLines(const QStringList& lines);
    // The last failure text; empty when there was none yet.
    QString errorMessage() const { return m_errorMessage; }
    // How the last boot runs the guest and why: "KVM (hardware
    // virtualisation)", or "Software emulation: <why not KVM>"; empty before
    // the first boot.
    QString acceleration() const { return m_acceleration; }

    QString vmDirectory() const { return m_vmDirectory; }
    // Everything the guest sends out goes through it; lives as long as the VM.
    GuestNetworkProxy* networkProxy() const { return m_networkProxy; }
    QString sharedDirectory() const { return m_sharedDirectory; }
    // The shared folder's bound in bytes; 0 while it has none.
    qint64 sharedFolderLimitBytes() const;
    // Whether a fuse2fs serves the folder's bound now.
    bool sharedFolderBoundServed() const;
    // Why the shared folder has no bound although one was asked for.
    QString sharedFolderLimitProblem() const;
    // Gives the shared folder its bound when one is asked for and it has
    // none yet; start() does it before QEMU shares the folder. Making the
    // image and moving what the folder held into it can take minutes: it
    // runs off this thread.
    QCoro::Task<void> limitSharedFolder();
    // The disks the guest writes to (its root disk, the shared folder while
    // it has no bound, what the app writes for it), each with what the
    // guest can still take there. GuestDiskGuard keeps each its stop line
    // while QEMU runs; a start that would leave one too little room above
    // it is refused.
    QList<GuestDisk> guestDisks() const;
    // What the app writes at `paths` on the guest's behalf, without a bound
    // the guest cannot outgrow (its index of the guest's files, say): their
    // disk keeps its floor while the guest runs, as with the guest's own
    // writes, and a stop names `name` when it was what grew.
    void watchAppWrites(const QString& name, const QStringList& paths);
    // When the guest can take a disk down to its stop line by what it can
    // grow there (a shared folder without a bound aside): that disk's free
    // space and what grows there, in words. Empty otherwise.
    QString diskRoomNotice() const;
    // Why the disk guard stopped the guest. It stays, also across restarts
    // of the app (saved in the state folder), and every start is refused
    // with it, until the person boots the guest again (clearDiskStop): no
    // tool's call and no start-up work boots the guest back into what
    // filled the disk. Empty when the guard did not stop it.
    QString diskStop() const { return m_diskGuardStop; }
    void clearDiskStop();
    // What the person should know about the bound in force: smaller than
    // asked, or its room not set aside on the disk; empty otherwise.
    QString sharedFolderLimitNotice() const;
    // Whether the running guest started from a saved machine (see
    // LinuxVMOptions::keepBootState) instead of booting.
    bool startedFromSavedBoot() const { return m_fromSavedBoot; }
    // The file a machine of this VM's images and shape is saved in; empty
    // when none is kept.
    QString savedBootPath() const { return m_savedBootPath; }

    // Counts successful boots; the booted signal carries the new value.
    quint64 bootSerial() const { return m_bootSerial; }
    // The last lines the guest kernel wrote to its console during the
    // current or last boot, from a tail kept in memory: no file is read.
    QStringList bootLog(int maxLines = 200) const;
    // The file the serial console is written to (capped, rotated).
    QString serialLogPath() const;

    // Boots the guest and returns once its shell is ready and set up.
    // Returns at once while a boot, a run or a shutdown is under way.
    // Throws LinuxVMError (missingBootImages, launchFailed).
    QCoro::Task<void> start();
    // Powers the guest off; never throws.
    QCoro::Task<void> stop();
    // For the app's quit, whatever is under way, and back within about
    // `grace` and three seconds: the guest is asked to power off (its disk
    // synced), QEMU is ended when it has not within `grace`, and then the
    // fuse2fs of the shared folder's bound (this run's, or one an earlier
    // run left mounted there) is ended too. Commands still waiting fail.
    void shutDownForQuit(std::chrono::milliseconds grace);
    // Runs one shell command in the guest; never throws. Output is trimmed
    // of surrounding white space; -1 for a refusal, a timeout, or a guest
    // that stopped or restarted its command runner. The timeout counts from
    // this call: a command whose time runs out while it waits for the ones
    // before it is not started.
    QCoro::Task<GuestCommandResult> runCommand(QString command, int timeoutSeconds);
    // Runs `script` with `arguments` as "$1"...: text from outside goes
    // here, never into the script. An argument holding NUL is refused.
    // Only a `shown` command's output goes to the console the Linux window
    // shows: what the person or the agent ran, never the app's own
    // listings, scans and file reads.
    QCoro::Task<GuestCommandResult> runCommand(QString script, QStringList arguments, int timeoutSeconds,
                                               bool shown = false);
    // Ends the current runner and every agent process in the guest and
    // waits for a new runner; boots the guest again when none comes.
    // Started by the liveness check; never throws.
    //
    // The liveness check tells a busy guest from a hung one. The runner's
    // silence is the time its pings wait unanswered; it does not count
    // while the guest's console loop says the runner waits for a core or
    // the disk, nor, while the guest says nothing, the share of it that
    // this computer kept QEMU from running (stopped, or waiting for a
    // core). Time this app's thread spends elsewhere sends no ping and
    // counts for nothing. A stopped runner, or a guest that says nothing
    // though it could, is hung.
    QCoro::Task<void> recover(QString reason);
    // How many liveness checks found more than the limit gone by without
    // an answer (or since the check before) and did not blame the runner.
    quint64 excusedSilences() const { return m_excusedSilences; }
    qsizetype commandOutputLimit() const { return m_commandOutputLimit; }
    // The command that steps the guest's clock to the host's, from the
    // guest's reading of it ("<seconds>.<microseconds>", as $EPOCHREALTIME
    // gives it) taken between the host's readings `sentUs` and `answeredUs`
    // (microseconds since 1970): the reading stands for their middle.
    // Nothing for a reading of another shape.
    static std::optional<QString> guestClockStep(const QString& reading, qint64 sentUs, qint64 answeredUs);
    void setCommandOutputLimit(qsizetype bytes) { m_commandOutputLimit = qMax<qsizetype>(1, bytes); }

signals:
    void statusChanged();
    void outputBufferChanged();
    void errorMessageChanged();
    void accelerationChanged();
    // The guest shell is up and set up after a boot.
    void booted(quint64 bootSerial);
    // A recovery ended: the runner or the guest answers again.
    void recovered();
    // Internal: the boot wait has something to look at.
    void bootProgress();
    // Internal: QEMU has ended and the machine was released.
    void machineEnded();
    // The disk guard stopped the guest, or the person booted it again.
    void diskStopChanged();
    // Internal: the disk stop names what grew, or no longer waits to.
    void diskStopNaming();

private:
    struct PendingCommand {
        quint64 id = 0;
        QString command;
        QStringList arguments;
        int timeoutSeconds = 0;
        std::shared_ptr<QPromise<GuestCommandResult>> promise;
        bool shown = false;
        // When the limit runs out, counted from when it was asked; or, with
        // limitFromStart, from when the command starts.
        std::chrono::steady_clock::time_point deadline;
        bool limitFromStart = false;
    };
    struct ExecutingCommand {
        PendingCommand command;
        QByteArray output;           // kept up to the output limit
        qsizetype droppedBytes = 0;  // output past the limit, left out
        QByteArray state;
        QString note;  // why the guest ended it, when it did
    };

    void setStatus(LinuxVMStatus status);
    void setErrorMessage(const QString& message);
    // Starts QEMU; the process is running once this returns.
    // With `mayRestore`, from the saved machine when there is one.
    QCoro::Task<void> launchQemu(QString kernel, QString initrd, QString rootDisk, bool useKvm, bool mayRestore);
    // Where saved machines are kept; empty when nowhere.
    QString savedBootDirectory() const;
    void handleControlBytes(const QByteArray& bytes);
    // The guest waits at its checkpoint: saved first when no saved machine
    // of its kind exists, then let go.
    QCoro::Task<void> passCheckpoint();
    QCoro::Task<bool> saveMachine(QString path);
    // Gives a guest started from a saved machine the host's time again, to
    // within half the time its clock's reading took to come back.
    QCoro::Task<void> setGuestClock();
    // "go <seconds since 1970> <random hex>": the time and a seed of this guest's own.
    static QByteArray goLine();
    void releaseMachine();
    // Lets a QEMU process end on its own, never waiting for it here: after
    // `graceMs` it is terminated, two seconds later killed.
    static void retireProcess(QProcess* process, int graceMs);
    void handleProcessFinished(int exitCode, bool crashed);
    QCoro::Task<bool> waitForMachineEnd(std::chrono::milliseconds timeout);
    // Why QEMU ended, in words: the signal that ended it, QEMU's own last
    // line, a panic of the guest's kernel or its exit status.
    QString qemuFailureText() const;
    void setAcceleration(bool kvm, const QString& withoutKvm);
    // Moves what the network relay logged into the app's log.
    void forwardRelayLog();

    std::shared_ptr<QPromise<GuestCommandResult>> enqueueCommand(QString command, QStringList arguments, int timeoutSeconds,
                                                                 bool shown = false, bool limitFromStart = false);
    void processNextCommand();
    // Ends the waiting commands whose limit ran out, unstarted.
    void expireQueuedCommands();
    // Sets the queue's timer to the first limit of a waiting command.
    void armQueueTimer();
    void handleConsoleBytes(const QByteArray& bytes);
    void scanConsole();
    void appendCommandOutput(const QByteArray& payload);
    // The output with a line where bytes past the limit were left out.
    QByteArray withCutNote(QByteArray output, qsizetype droppedBytes) const;
    void completeExecuting(const QByteArray& rawOutput, int exitCode, bool trimOutput);
    void handleCommandTimeout(quint64 commandId);
    void failAllCommands();
    void sendControl(const QByteArray& request);
    void checkLiveness();
    // The runner answered, or the guest said it is at work: its silence
    // starts over.
    void noteRunnerAlive(bool answered);
    bool shareIsUnbounded() const;
    // The bound's keeper for the asked size; made once.
    void makeSharedFolderLimit();
    // Whether the bound's keeper may be read: made, and no mount under way.
    bool sharedFolderLimitSettled() const;
    // Why a start now would leave a disk too little room; empty when none.
    QString diskShortage() const;
    // Whether the disk of the saved machines has room for one more above
    // its stop line.
    bool roomToSaveMachine() const;
    void setDiskStop(const QString& text);
    // The file the disk stop is saved in.
    QString diskStopPath() const;
    // Why the guard stopped the guest, naming what of `disks` grew on the
    // disk from `before` to `now` (the disk's whole list when that is not
    // known).
    static QString diskStopText(const GuestDiskGuard::Trip& trip, const QList<GuestDisk>& disks,
                                const GuestDiskUses& before, const GuestDiskUses& now);
    // Says at once that the guard stopped the guest, then names what grew
    // once it is measured, off this thread.
    void noteDiskStop(const GuestDiskGuard::Trip& trip);
    QCoro::Task<void> nameWhatGrew(GuestDiskGuard::Trip trip, QString unnamed);
    // Returns once what grew is named in the disk stop (or cannot be).
    QCoro::Task<void> diskStopNamed();
    void appendSerial(const QByteArray& bytes);

    QString m_sharedDirectory;
    LinuxVMOptions m_options;
    QString m_vmDirectory;

    LinuxVMStatus m_status = LinuxVMStatus::stopped;
    QStringList m_outputBuffer;
    qsizetype m_outputCharacters = 0;
    QString m_errorMessage;
    quint64 m_bootSerial = 0;

    QTemporaryDir m_runtimeDirectory;
    GuestNetworkProxy* m_networkProxy = nullptr;
    QPointer<QProcess> m_process;
    std::uint64_t m_qemuQuitHold = 0;  // see QuitDeadline
    QPointer<QLocalSocket> m_console;
    QPointer<QLocalSocket> m_control;
    QPointer<QLocalSocket> m_serial;
    QPointer<QemuMonitor> m_monitor;
    QByteArray m_controlBuffer;
    QString m_savedBootPath;
    bool m_fromSavedBoot = false;
    // The boot saves the machine at its checkpoint, and the guest then
    // starts from what was saved.
    bool m_saveAtCheckpoint = false;
    bool m_relaunchFromSavedBoot = false;
    QByteArray m_serialTail;  // the end of the serial console, for bootLog
    qint64 m_serialLogSize = 0;
    QTimer m_heartbeat;
    quint64 m_pingsSent = 0;
    quint64 m_probesSent = 0;
    // The runner's last record; the last sign that it is alive (a record,
    // or the guest's word that it waits for a core or the disk); the last
    // liveness check, which sent a ping.
    std::chrono::steady_clock::time_point m_lastAnswer;
    std::chrono::steady_clock::time_point m_lastSign;
    std::chrono::steady_clock::time_point m_lastLivenessCheck;
    // How long pings have waited for the runner since its last sign of
    // life, less what is excused (see recover).
    std::chrono::milliseconds m_silentFor{0};
    // The same with nothing excused, since the runner's last answer; and
    // how many checks found that, or their own gap, past the limit yet
    // did not blame the runner.
    std::chrono::milliseconds m_unansweredFor{0};
    quint64 m_excusedSilences = 0;
    QemuCpuDeprivation m_deprivation;
    // The guest's last word on the runner's threads (see the console loop),
    // and whether it came since the last liveness check.
    QByteArray m_runnerStates;
    bool m_guestAnswered = false;
    bool m_recovering = false;
    QByteArray m_readyToken;  // set while a restarted runner is awaited
    QByteArray m_qemuOutputTail;
    // QEMU said "KVM internal error": it has stopped the guest for good,
    // though it goes on running (a nested KVM that cannot emulate an
    // instruction of the kernel's).
    bool m_kvmStopped = false;
    QString m_acceleration;
    // How the last QEMU ended; unknown while it runs.
    std::optional<std::pair<int, bool>> m_qemuExit;  // exit code or signal, crashed
    QString m_relayLogPath;
    // Shared with the worker that mounts it, which may outlive this.
    std::shared_ptr<SharedFolderLimit> m_sharedFolderLimit;
    // The mount under way; the bound is read only once it has ended.
    QFuture<bool> m_sharedFolderMounting;
    // Watches the disks the guest writes to while QEMU runs.
    std::unique_ptr<GuestDiskGuard> m_diskGuard;
    QString m_diskGuardStop;
    QList<std::pair<QString, QStringList>> m_appWrites;  // name, paths
    // The disks of the current watch and what each part used when it began
    // (measured off this thread).
    QList<GuestDisk> m_watchedDisks;
    QFuture<GuestDiskUses> m_usesAtWatch;
    bool m_namingDiskStop = false;
    // Set when this VM goes: a walk of its disks still under way ends.
    std::shared_ptr<std::atomic_bool> m_walksAbandoned = std::make_shared<std::atomic_bool>(false);
    bool m_shellReady = false;

    std::deque<PendingCommand> m_pendingCommands;
    std::optional<ExecutingCommand> m_executing;
    quint64 m_nextCommandId = 1;
    QByteArray m_capture;  // console bytes not yet read as a record
    qsizetype m_commandOutputLimit = defaultCommandOutputLimit;
    QStringDecoder m_lineDecoder{QStringDecoder::Utf8};
    QTimer m_commandTimer;
    QTimer m_queueTimer;
};
