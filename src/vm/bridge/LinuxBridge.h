#pragma once

#include "vm/bridge/LinuxFileInfo.h"
#include "vm/bridge/LinuxFileTreeCache.h"
#include "vm/bridge/SharedFolder.h"
#include "vm/desktop/VMFileNode.h"
#include "vm/guest/GuestCommandResult.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class BranchTracker;
class LinuxBootManager;
class LinuxVM;
class VMShellSession;
class VMState;

// The host's road into the Linux guest: commands, the persistent shell
// session, files, listings, search and packages. Boots the guest on demand.
// In shadow mode mutating operations are answered or logged instead of run;
// when the shadow flag cannot be read (no workspace state) they refuse.
// Main thread only; operations interleave only where they await the guest.
class LinuxBridge : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")
    Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)
    Q_PROPERTY(bool isBooting READ isBooting NOTIFY isBootingChanged)

public:
    // Result of a command run in the shell session.
    struct SessionResult {
        QString output;
        int exitCode = -1;
        QString workingDirectory;
        double duration = 0;  // seconds
    };
    // One search hit: the guest path and the file name or matching line.
    struct SearchHit {
        QString path;
        QString detail;
        friend bool operator==(const SearchHit&, const SearchHit&) = default;
    };

    static constexpr qsizetype inlineLimit = 32768;
    // The largest file readFile takes (its text is held whole) and the
    // largest downloadFile copies out.
    static constexpr qint64 readFileLimit = qint64(32) << 20;
    static constexpr qint64 downloadLimit = qint64(2) << 30;

    // Takes ownership of the VM and the boot manager.
    LinuxBridge(LinuxVM* linuxVM, QString sharedDirectory, LinuxBootManager* bootManager, QObject* parent = nullptr);
    ~LinuxBridge() override;

    LinuxVM* linuxVM() const;
    LinuxBootManager* bootManager() const;
    QString sharedDirectory() const { return m_sharedFolder.hostDirectory(); }
    QString homeDir() const;

    // True once the bridge has seen the guest running.
    bool isReady() const { return m_isReady; }
    // True while the bridge itself boots the guest.
    bool isBooting() const { return m_isBooting; }
    const std::optional<VMFileNode>& fileTree() const { return m_fileTree; }
    VMShellSession* shellSession() const { return m_shellSession.get(); }
    LinuxFileTreeCache& treeCache() { return m_treeCache; }

    // Source of the shadow-mode flag; set by the workspace bootstrap.
    void setVMState(VMState* vmState);
    VMState* vmState() const;
    void setBranchTracker(BranchTracker* tracker);
    BranchTracker* branchTracker() const;

    // The guest path an operation uses for `path` (see GuestPath::resolve).
    QString resolvePath(QStringView path) const;

    // Boots the guest when it is not running and waits for its boot
    // preparation. Throws LinuxBridgeError (vmNotReady) when the images are
    // missing or the preparation failed, or the VM's start error.
    QCoro::Task<void> ensureRunning();

    // A step that must succeed after every boot before any other operation
    // reaches the guest (the firewall); it is tried three times, and again
    // by the next operation after a failure. Its commands go through
    // execForBootPreparation. Empty: none.
    using BootPreparation = std::function<QCoro::Task<bool>()>;
    void setBootPreparation(BootPreparation step);
    // True when the current boot's preparation succeeded (or there is none).
    bool isBootPrepared() const;
    // Why the running guest's preparation failed; empty while it has not
    // (or the guest is not running). The guest then runs and takes no
    // command.
    QString preparationFailure() const { return m_preparationFailure; }
    // A fault of the running guest that holds no command back (its own
    // firewall layer failed: the boundary that holds is the host's proxy);
    // empty when there is none or the guest is not running.
    QString preparationWarning() const { return m_preparationWarning; }
    void setPreparationWarning(const QString& warning);
    // What mends the warning's cause and prepares the guest again; true when
    // it did. Empty: nothing to offer.
    using PreparationRepair = std::function<QCoro::Task<bool>()>;
    void setPreparationRepair(PreparationRepair repair) { m_preparationRepair = std::move(repair); }
    bool canRepairPreparation() const { return bool(m_preparationRepair) && !m_preparationWarning.isEmpty(); }
    // Runs the repair; false when there is none or it failed. Never throws.
    QCoro::Task<bool> repairPreparation();
    // Runs one command of the boot preparation: never waits for the
    // preparation, never shadowed, never boots; never throws.
    QCoro::Task<GuestCommandResult> execForBootPreparation(QString command, int timeoutSeconds);

    // Runs one command; never throws. A guest that cannot be started gives
    // the error's text with exit code -1.
    QCoro::Task<GuestCommandResult> exec(QString command, int timeoutSeconds);
    // Runs `script` with `arguments` as "$1"...: the way to hand the guest a
    // path, a name or any other text from outside. Never throws.
    // `shown`: the command is the person's or the agent's own, and its
    // output goes to the Linux window's console too.
    QCoro::Task<GuestCommandResult> exec(QString script, QStringList arguments, int timeoutSeconds,
                                         bool shown = false);
    // Runs one command in the persistent shell session; never throws.
    QCoro::Task<SessionResult> execInSession(QString command, int timeoutSeconds);

    // File transfer. Contents travel through the shared folder.
    QCoro::Task<QString> readFile(QString path);
    QCoro::Task<void> writeFile(QString path, QString content);
    QCoro::Task<void> appendFile(QString path, QString content);
    QCoro::Task<void> uploadFile(QString hostFile, QString guestPath);
    // Copies the host file into `guestFolder` (made when missing) as
    // `name`, or "stem 1.ext", "stem 2.ext"… when taken, never over an
    // existing file, even one another upload creates meanwhile; answers
    // the path it took. `name` must be a plain name.
    QCoro::Task<QString> uploadFileKeepingBoth(QString hostFile, QString guestFolder, QString name);
    // The host path of a private copy (outside the shared folder, 0600);
    // the caller removes it. Regular files of at most `maxBytes` (at most
    // downloadLimit): a larger one is refused before it is copied, and
    // one that grows meanwhile stops the copy one byte past the bound.
    QCoro::Task<QString> downloadFile(QString guestPath, qint64 maxBytes = downloadLimit);

    // File management.
    QCoro::Task<void> deleteItem(QString path);
    // Removes one regular file and nothing else: a folder, a link or a
    // device at the path stays, and the call throws.
    QCoro::Task<void> deleteFile(QString path);
    QCoro::Task<void> moveItem(QString source, QString destination);
    QCoro::Task<void> makeDirectory(QString path);
    // False while the guest is stopped (never boots it); never throws.
    QCoro::Task<bool> fileExists(QString path);
    QCoro::Task<LinuxFileInfo> stat(QString path);

    // Installs packages named in `packages` (separated by spaces); never
    // throws. Names must match [a-z0-9][a-z0-9.+-]*.
    QCoro::Task<GuestCommandResult> installPackages(QString packages);
    // The guest command that installs `names` (already checked).
    static QString packageInstallCommand(const QStringList& names);

    // Listings, search and the file tree.
    QCoro::Task<QList<VMFileNode>> listDirectory(std::optional<QString> path = std::nullopt);
    QCoro::Task<QList<SearchHit>> search(QString query, std::optional<QString> folder, bool nameOnly);
    QCoro::Task<void> refreshFileTree(std::optional<QString> path, int depth);

    // The command (or package list) trimmed and cut to 200 characters plus
    // "…", as shadow answers quote it.
    static QString shadowSummary(const QString& text);
    // The text a mutating operation answers when shadow mode cannot be read.
    static QString shadowUnknownText();

signals:
    void isReadyChanged();
    void isBootingChanged();
    void fileTreeChanged();
    void preparationFailureChanged();
    void preparationWarningChanged();
    // Internal: a boot preparation has ended.
    void bootPreparationEnded();

private:
    enum class Shadow { off, on, unknown };
    Shadow shadowState() const;
    // Throws when the operation must not touch the guest: shadow state
    // unknown. Returns true in shadow mode (log and return), false to run.
    bool shadowedMutation(const QString& logLine) const;

    // The answer of a command-like operation in shadow mode, or when the
    // shadow state cannot be read; none when it runs for real.
    std::optional<GuestCommandResult> shadowCommandAnswer(const QString& shadowText) const;
    // Empty once the guest runs; otherwise why it cannot.
    QCoro::Task<QString> bootFailureText();
    // A workspace file's text before a branch change; none when unreadable.
    QCoro::Task<std::optional<QString>> branchContentBefore(QString resolved);
    // Runs the boot preparation once per boot; throws when it failed.
    QCoro::Task<void> prepareBoot();
    void setReady(bool ready);
    void setPreparationFailure(const QString& failure);
    void setBooting(bool booting);
    QString requirePath(QStringView path) const;
    // Every operation's guest command: waits for the boot preparation.
    QCoro::Task<GuestCommandResult> run(QString command, int timeoutSeconds);
    QCoro::Task<GuestCommandResult> run(QString script, QStringList arguments, int timeoutSeconds, bool shown = false);
    QCoro::Task<GuestCommandResult> runUnprepared(QString command, QStringList arguments, int timeoutSeconds,
                                                  bool shown = false);
    QCoro::Task<QString> readGuestFile(QString resolved);
    // Copies a regular guest file of at most `maxBytes` to `transferName` in
    // the shared folder; throws fileNotFound or commandFailed naming why.
    QCoro::Task<void> copyOutOfGuest(QString resolved, QString transferName, qint64 maxBytes);
    // Hashes the guest's read-back copy `readBackName` on the host (at most
    // `size` bytes) and removes it: empty when it matches `expected`, else
    // what was found instead.
    QCoro::Task<QString> readBackDifference(QString readBackName, QByteArray expected, qint64 size);
    QCoro::Task<GuestCommandResult> writeThroughSharedFolder(QString script, QStringList arguments, QString transferName,
                                                             QByteArray bytes);
    // Writes `bytes` to `resolved` (making its folder) and checks the
    // guest's copy against their SHA-256.
    QCoro::Task<void> writeResolved(QString resolved, QByteArray bytes, QString failurePrefix);
    // Streams the host file into a new transfer file, runs `script` with
    // its guest path first, then `arguments`, and removes it again; the
    // SHA-256 of what was sent comes back in `sha256`.
    QCoro::Task<GuestCommandResult> sendThroughSharedFolder(QString script, QStringList arguments, QString hostFile,
                                                            QByteArray* sha256);

    QPointer<LinuxVM> m_linuxVM;
    QPointer<LinuxBootManager> m_bootManager;
    SharedFolder m_sharedFolder;
    std::optional<VMFileNode> m_fileTree;
    bool m_isReady = false;
    bool m_isBooting = false;
    std::unique_ptr<VMShellSession> m_shellSession;
    LinuxFileTreeCache m_treeCache;
    QPointer<VMState> m_vmState;
    bool m_vmStateAttached = false;
    QPointer<BranchTracker> m_branchTracker;
    BootPreparation m_bootPreparation;
    quint64 m_preparedBoot = 0;
    bool m_preparing = false;
    QString m_preparationFailure;
    QString m_preparationWarning;
    PreparationRepair m_preparationRepair;
};
