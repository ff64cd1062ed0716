#pragma once

#include "vm/guest/BootImageLocation.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

class LinuxBridge;
class LinuxVM;
class VMState;

// The VM readiness panel's model: whether the bridge, the boot images and
// the shared folder are there, and the Boot, Restart and Refresh controls.
// Main thread only.
class VMReadinessViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app with the VM state")
    Q_PROPERTY(QString stateKind READ stateKind NOTIFY stateChanged)
    Q_PROPERTY(QString stateTitle READ stateTitle NOTIFY stateChanged)
    Q_PROPERTY(QString stateDetail READ stateDetail NOTIFY stateChanged)
    Q_PROPERTY(QString stateIcon READ stateIcon NOTIFY stateChanged)
    Q_PROPERTY(QColor stateColor READ stateColor NOTIFY stateChanged)
    // A fault that holds no command back (the guest's own firewall); empty
    // when there is none.
    Q_PROPERTY(QString warningText READ warningText NOTIFY stateChanged)
    // How the guest runs and why ("Software emulation: the processor offers
    // no hardware virtualisation …"); empty before its first boot.
    Q_PROPERTY(QString accelerationText READ accelerationText NOTIFY stateChanged)
    // Why the disk guard stopped the workspace, for the window's banner,
    // until the person boots it again or dismisses the banner.
    Q_PROPERTY(QString diskStopNotice READ diskStopNotice NOTIFY stateChanged)
    Q_PROPERTY(bool canRepair READ canRepair NOTIFY stateChanged)
    Q_PROPERTY(bool isRepairing READ isRepairing NOTIFY stateChanged)
    Q_PROPERTY(bool canBoot READ canBoot NOTIFY stateChanged)
    Q_PROPERTY(QString bootTitle READ bootTitle NOTIFY stateChanged)
    Q_PROPERTY(bool canRestart READ canRestart NOTIFY stateChanged)
    Q_PROPERTY(bool isRebooting READ isRebooting NOTIFY stateChanged)
    Q_PROPERTY(bool kernelPresent READ kernelPresent NOTIFY diskInfoChanged)
    Q_PROPERTY(bool rootfsPresent READ rootfsPresent NOTIFY diskInfoChanged)
    Q_PROPERTY(qulonglong rootfsSizeMB READ rootfsSizeMB NOTIFY diskInfoChanged)
    Q_PROPERTY(bool sharedFolderPresent READ sharedFolderPresent NOTIFY diskInfoChanged)
    Q_PROPERTY(QString sharedFolderPath READ sharedFolderPath NOTIFY diskInfoChanged)
    // "Mounted" only while a fuse2fs serves the folder's bound; what the
    // folder is otherwise ("Not mounted: no size limit" while the guest
    // uses it without one), with its symbol and colour.
    Q_PROPERTY(QString sharedFolderState READ sharedFolderState NOTIFY diskInfoChanged)
    Q_PROPERTY(QString sharedFolderIcon READ sharedFolderIcon NOTIFY diskInfoChanged)
    Q_PROPERTY(QColor sharedFolderColor READ sharedFolderColor NOTIFY diskInfoChanged)
    // "412 MB of 2.0 GB used" when the folder has a bound; empty otherwise.
    Q_PROPERTY(QString sharedFolderUsage READ sharedFolderUsage NOTIFY diskInfoChanged)
    Q_PROPERTY(bool sharedFolderFull READ sharedFolderFull NOTIFY diskInfoChanged)
    // Where the missing boot images belong and how to build them; empty
    // when both are there.
    Q_PROPERTY(QString bootImagesAdvice READ bootImagesAdvice NOTIFY diskInfoChanged)
    // A build of the images, seen under way, ended without them; the
    // advice names its log.
    Q_PROPERTY(bool bootImagesBuildFailed READ bootImagesBuildFailed NOTIFY diskInfoChanged)
    Q_PROPERTY(QStringList bootLogs READ bootLogs NOTIFY bootLogsChanged)

public:
    struct DiskInfo {
        bool kernelPresent = false;
        bool rootfsPresent = false;
        quint64 rootfsSizeMB = 0;
        bool sharedFolderPresent = false;
        QString sharedFolderPath;
        bool sharedFolderMounted = false;  // a fuse2fs serves its bound
        bool sharedFolderInUse = false;    // the guest is up or coming up
        qint64 sharedFolderLimitBytes = 0;  // 0: no bound
        qint64 sharedFolderUsedBytes = 0;
        bool sharedFolderFull = false;
        QString sharedFolderLimitProblem;
        QString sharedFolderLimitNotice;
        qint64 unboundedShareStopLineBytes = 0;  // without a bound: the guest stops below this
        QString diskRoomNotice;  // the guest can take its disk down to where it is stopped
        QString bootImagesAdvice;
    };

    explicit VMReadinessViewModel(VMState* vmState, QObject* parent = nullptr);

    // "noBridge", "running", "recovering", "booting", "error" or "stopped".
    QString stateKind() const { return stateLook().kind.toString(); }
    QString stateTitle() const { return stateLook().title.toString(); }
    QString stateDetail() const { return stateLook().detail; }
    // A system symbol name ("checkmark.circle.fill", …).
    QString stateIcon() const { return stateLook().icon.toString(); }
    QColor stateColor() const { return stateLook().color; }
    QString warningText() const;
    QString accelerationText() const;
    QString diskStopNotice() const;
    Q_INVOKABLE void dismissDiskStopNotice();
    bool canRepair() const;
    bool isRepairing() const { return m_isRepairing; }
    bool canBoot() const;
    // "Boot", or "Boot Again" after the VM failed.
    QString bootTitle() const;
    bool canRestart() const;
    bool isRebooting() const { return m_isRebooting; }

    const DiskInfo& diskInfo() const { return m_diskInfo; }
    bool kernelPresent() const { return m_diskInfo.kernelPresent; }
    bool rootfsPresent() const { return m_diskInfo.rootfsPresent; }
    qulonglong rootfsSizeMB() const { return m_diskInfo.rootfsSizeMB; }
    bool sharedFolderPresent() const { return m_diskInfo.sharedFolderPresent; }
    QString sharedFolderPath() const { return m_diskInfo.sharedFolderPath; }
    QString sharedFolderState() const { return sharedFolderLook().text.toString(); }
    QString sharedFolderIcon() const { return sharedFolderLook().icon.toString(); }
    QColor sharedFolderColor() const { return sharedFolderLook().color; }
    QString bootImagesAdvice() const { return m_diskInfo.bootImagesAdvice; }
    bool bootImagesBuildFailed() const { return m_failedImagesBuild.has_value(); }
    QString sharedFolderUsage() const;
    bool sharedFolderFull() const { return m_diskInfo.sharedFolderFull; }
    // The last lines the guest kernel printed while booting.
    QStringList bootLogs() const { return m_bootLogs; }

    Q_INVOKABLE void checkDiskAssets();
    Q_INVOKABLE void boot();
    Q_INVOKABLE void restart();
    // Mends what the warning names and prepares the guest again.
    Q_INVOKABLE void repair();
    Q_INVOKABLE void refresh() { checkDiskAssets(); }
    Q_INVOKABLE void reveal();
    Q_INVOKABLE void copyBootLogs();

    static QColor secondaryColor();
    static QColor greenColor();
    static QColor orangeColor();
    static QColor redColor();

signals:
    void stateChanged();
    void diskInfoChanged();
    void bootLogsChanged();
    // A Boot or Restart run has ended.
    void controlFinished();

private:
    struct StateLook {
        QStringView kind;
        QStringView title;
        QString detail;
        QStringView icon;
        QColor color;
    };
    StateLook stateLook() const;
    struct FolderLook {
        QStringView text;
        QStringView icon;
        QColor color;
    };
    FolderLook sharedFolderLook() const;
    LinuxBridge* bridge() const;
    void watchBridge();
    QCoro::Task<void> runBoot();
    QCoro::Task<void> runRestart();
    QCoro::Task<void> runRepair();
    // Reads how full the bounded shared folder is; emits when it changed.
    void checkSharedFolderUsage();
    // Follows a build of the boot images from start to end.
    void watchImagesBuild(const QString& images, bool imagesPresent);

    QPointer<VMState> m_vmState;
    QPointer<LinuxBridge> m_watchedBridge;
    QPointer<LinuxVM> m_watchedVM;
    bool m_isRebooting = false;
    bool m_isRepairing = false;
    // The warning that a failed repair left as it was.
    QString m_warningAfterFailedRepair;
    QString m_dismissedDiskStop;
    QTimer m_usageTimer;
    bool m_usageAsked = false;  // a reading of the folder's use is under way
    // Runs only while a build of the boot images is under way.
    QTimer m_imagesBuildTimer;
    std::optional<BootImagesBuild> m_imagesBuild;
    QString m_imagesBuildFolder;
    std::optional<BootImagesBuild> m_failedImagesBuild;
    DiskInfo m_diskInfo;
    QStringList m_bootLogs;
};
