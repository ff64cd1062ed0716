#include "vm/guest/QemuCommandLine.h"

#include "vm/network/GuestNetworkProxy.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// QEMU splits the command line itself (shell quoting) and socat reads its
// own address syntax: plain path characters only.
bool plainPath(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^/[A-Za-z0-9_./+-]+$"));
    return plain.match(path).hasMatch();
}

// QEMU option values end at a comma; a literal comma is written twice.
QString optionValue(const QString& value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char(','), QStringLiteral(",,"));
    return escaped;
}

} // namespace

QString guestKernelCommandLine(bool softwareEmulation)
{
    QString line = QStringLiteral(
        "console=ttyS0 root=/dev/vda rw quiet panic=-1 tsc=reliable mitigations=off cryptomgr.notests "
        "audit=0 nowatchdog random.trust_cpu=on no_timer_check "
        "i8042.noaux i8042.nomux i8042.nopnp i8042.dumbkbd "
        // The key-derivation and BLAKE2s self-tests (a fifth of a second
        // under emulation), the block and printk tracers' set-up, the
        // built-in certificates (no module here is signed), encrypted keys
        // and AppArmor serve nothing in this guest.
        "initcall_blacklist=crypto_kdf108_init,blake2s_mod_init,init_blk_tracer,init_trace_printk_function_export,"
        "load_system_certificate_list,init_encrypted apparmor=0");
    // Two hardenings of the guest against its own bugs cost much under
    // emulation only; with KVM they cost next to nothing and stay. What
    // keeps the guest off the host is the emulator either way.
    if (softwareEmulation) {
        // Kernel text and read-only data stay writable: marking them and
        // checking every mapping took a fifth of a second.
        // Every process maps its libraries where the last one did: the
        // emulator reuses the code it translated for them instead of
        // translating it anew at random addresses, so a dynamically linked
        // program starts in a third of the time (bash 98 -> 34 ms). The
        // guest's programs, which run as the agent's root anyway, lose
        // address randomisation.
        line += QStringLiteral(" rodata=off norandmaps");
    }
    return line;
}

QString minimalFirmwarePath(const QString& qemuProgram)
{
    QStringList folders;
    if (!qemuProgram.isEmpty()) {
        const QFileInfo program(qemuProgram);
        const QString real = program.canonicalFilePath().isEmpty() ? program.absoluteFilePath() : program.canonicalFilePath();
        folders << QFileInfo(real).absolutePath() + QStringLiteral("/../share/qemu");
    }
    folders << QStringLiteral("/usr/share/qemu");
    for (const QString& folder : std::as_const(folders)) {
        const QFileInfo firmware(folder + QStringLiteral("/qboot.rom"));
        // A plain path: QEMU reads the option value up to a comma.
        if (firmware.isFile() && firmware.isReadable() && plainPath(firmware.canonicalFilePath()))
            return firmware.canonicalFilePath();
    }
    return {};
}

KvmAvailability kvmAvailability(const QString& device, const QString& cpuInfo)
{
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return {false, QStringLiteral("%1 is missing: this system offers no KVM").arg(device)};
        return {false, QStringLiteral("%1 cannot be opened (%2)").arg(device, QString::fromLocal8Bit(::strerror(error)))};
    }
    ::close(fd);
#if defined(__x86_64__) || defined(__i386__)
    // Only the flags lines: "vmx flags" lines name features, not the flag.
    QFile info(cpuInfo);
    if (info.open(QIODevice::ReadOnly)) {
        bool sawFlags = false;
        // /proc files have no size: atEnd() is true before the first read.
        const QList<QByteArray> lines = info.read(4 << 20).split('\n');
        for (const QByteArray& line : lines) {
            if (!line.startsWith("flags"))
                continue;
            const qsizetype colon = line.indexOf(':');
            if (colon < 0 || line.left(colon).trimmed() != "flags")
                continue;
            sawFlags = true;
            const QList<QByteArray> flags = line.mid(colon + 1).simplified().split(' ');
            if (flags.contains("vmx") || flags.contains("svm"))
                return {true, {}};
        }
        if (sawFlags)
            return {false, QStringLiteral("the processor offers no hardware virtualisation to this system "
                                          "(neither vmx nor svm in %1)").arg(cpuInfo)};
    }
#else
    Q_UNUSED(cpuInfo);
#endif
    return {true, {}};
}

bool kvmUsable()
{
    return kvmAvailability().usable;
}

namespace {

// Changes at every start of the computer.
QByteArray computerBootId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

QString kvmFailureNote(const QString& folder)
{
    return folder.isEmpty() ? QString() : QDir(folder).filePath(QStringLiteral("kvm-failed"));
}

}  // namespace

void noteKvmFailed(const QString& folder)
{
    const QByteArray boot = computerBootId();
    if (folder.isEmpty() || boot.isEmpty())
        return;
    QDir().mkpath(folder);
    QSaveFile note(kvmFailureNote(folder));
    if (note.open(QIODevice::WriteOnly)) {
        note.write(boot + '\n');
        note.commit();
    }
}

bool kvmFailedSinceComputerStarted(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    QFile note(kvmFailureNote(folder));
    const QByteArray boot = computerBootId();
    return !boot.isEmpty() && note.open(QIODevice::ReadOnly) && note.read(64).trimmed() == boot;
}

QString diskImageFormat(const QString& path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("QFI\xfb", 4))
        return QStringLiteral("qcow2");
    return QStringLiteral("raw");
}

namespace {

// The size the guest sees and, for a qcow2 image, its cluster size (0 for
// a raw one); a negative size when the image cannot be read.
struct ImageShape {
    qint64 virtualBytes = -1;
    qint64 clusterBytes = 0;
};

ImageShape imageShape(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray header = file.read(32);
    if (!header.startsWith(QByteArray("QFI\xfb", 4)))
        return {file.size(), 0};
    if (header.size() < 32)
        return {};
    const quint32 clusterBits = qFromBigEndian<quint32>(header.constData() + 20);
    const quint64 size = qFromBigEndian<quint64>(header.constData() + 24);
    if (clusterBits < 9 || clusterBits > 21 || size > (quint64(1) << 60))
        return {};
    return {qint64(size), qint64(1) << clusterBits};
}

// Generously what a qcow2 image's tables take beside its clusters: an L2
// entry and a reference count for each cluster, and the tables above them.
qint64 qcow2Tables(qint64 virtualBytes, qint64 clusterBytes)
{
    return virtualBytes / clusterBytes * 16 + (1 << 20);
}

} // namespace

qint64 diskImageGrowth(const QString& path, bool throwAwayCopy)
{
    const ImageShape image = imageShape(path);
    if (image.virtualBytes < 0)
        return -1;
    // QEMU's copy is a qcow2 image of 64 KiB clusters that starts empty.
    if (throwAwayCopy)
        return image.virtualBytes + qcow2Tables(image.virtualBytes, 64 << 10);
    struct stat status {};
    const qint64 held = ::stat(QFile::encodeName(path).constData(), &status) == 0 ? qint64(status.st_blocks) * 512 : 0;
    if (image.clusterBytes == 0)
        return std::max<qint64>(0, image.virtualBytes - held);
    // Its tables may be part of what it holds.
    return std::max<qint64>(0, image.virtualBytes + 2 * qcow2Tables(image.virtualBytes, image.clusterBytes) - held);
}

QString guestProxyForward(const QemuLaunchPlan& plan)
{
    if (plan.proxySocketPath.isEmpty() || plan.relayProgram.isEmpty())
        return {};
    if (!plainPath(plan.proxySocketPath) || !plainPath(plan.relayProgram))
        return {};
    // QEMU hands the guest's end of the connection on only when the relay
    // exits, not when it shuts down one direction: once one side is done,
    // the relay waits a moment for the other and ends (-t). The relay's
    // standard error is the guest's connection too: its messages (host
    // time, process ids) go to a file the app reads into its log (-lf), or
    // nowhere.
    const bool logs = plainPath(plan.relayLogPath);
    return QStringLiteral("tcp:%1:%2-cmd:%3 -t 0.2 -lf %4 STDIO UNIX-CONNECT:%5")
        .arg(QLatin1String(GuestNetworkProxy::guestAddress))
        .arg(GuestNetworkProxy::guestPort)
        .arg(plan.relayProgram, logs ? plan.relayLogPath : QStringLiteral("/dev/null"), plan.proxySocketPath);
}

QStringList qemuArguments(const QemuLaunchPlan& plan)
{
    const LinuxVMOptions& options = plan.options;
    QStringList arguments{
        // Named threads ("CPU 0/TCG"): the liveness check reads how long
        // the virtual CPUs waited for a core.
        QStringLiteral("-name"), QStringLiteral("tovimble-workspace,debug-threads=on"),
        QStringLiteral("-nodefaults"), QStringLiteral("-display"), QStringLiteral("none"),
        QStringLiteral("-no-reboot"), QStringLiteral("-no-user-config"),
        QStringLiteral("-machine"), QStringLiteral("q35"),
    };
    if (!plan.firmwarePath.isEmpty())
        arguments << QStringLiteral("-bios") << plan.firmwarePath;
    if (plan.useKvm) {
        arguments << QStringLiteral("-accel") << QStringLiteral("kvm") << QStringLiteral("-cpu") << QStringLiteral("host");
    } else {
        // Without the cap the translation cache grows toward 1 GiB.
        arguments << QStringLiteral("-accel") << QStringLiteral("tcg,thread=multi,tb-size=256");
    }
    arguments << QStringLiteral("-smp") << QString::number(qMax(1, options.cpuCount))
              << QStringLiteral("-m") << QString::number(qMax(128, options.memoryMiB));

    arguments << QStringLiteral("-kernel") << plan.kernelPath;
    if (!plan.initrdPath.isEmpty())
        arguments << QStringLiteral("-initrd") << plan.initrdPath;
    arguments << QStringLiteral("-append") << guestKernelCommandLine(!plan.useKvm);

    // The app reads the kernel's console and keeps its log bounded: a file
    // QEMU wrote itself would grow as fast as the guest prints.
    if (plan.serialFd >= 0)
        arguments << QStringLiteral("-chardev") << QStringLiteral("socket,id=serial,fd=%1").arg(plan.serialFd)
                  << QStringLiteral("-serial") << QStringLiteral("chardev:serial");
    else
        arguments << QStringLiteral("-serial") << QStringLiteral("null");

    QString drive = QStringLiteral("file=%1,format=%2,if=virtio,cache=writeback")
                        .arg(optionValue(plan.rootDiskPath), diskImageFormat(plan.rootDiskPath));
    if (options.discardDiskWrites)
        drive += QStringLiteral(",snapshot=on");
    if (plan.diskWriteBytesPerSecond > 0)
        drive += QStringLiteral(",throttling.bps-write=%1").arg(plan.diskWriteBytesPerSecond);
    arguments << QStringLiteral("-drive") << drive;

    // The guest reaches nothing through QEMU's user network (restrict=on:
    // not the host's loopback behind 10.0.2.2, not its resolver, not the
    // Internet) but the network proxy's forward, where the app applies the
    // address policy. IPv6 is off: QEMU would forward fec0::2 to the host.
    QString netdev = QStringLiteral("user,id=net0,ipv6=off,restrict=on");
    if (const QString forward = guestProxyForward(plan); !forward.isEmpty())
        netdev += QStringLiteral(",guestfwd=") + optionValue(forward);
    arguments << QStringLiteral("-netdev") << netdev
              << QStringLiteral("-device") << QStringLiteral("virtio-net-pci,netdev=net0")
              << QStringLiteral("-device") << QStringLiteral("virtio-rng-pci");

    if (!plan.sharedDirectory.isEmpty()) {
        QString fsdev = QStringLiteral("local,id=shared,path=%1,security_model=none").arg(optionValue(plan.sharedDirectory));
        if (plan.sharedFolderWriteBytesPerSecond > 0)
            fsdev += QStringLiteral(",throttling.bps-write=%1").arg(plan.sharedFolderWriteBytesPerSecond);
        arguments << QStringLiteral("-fsdev") << fsdev
                  << QStringLiteral("-device") << QStringLiteral("virtio-9p-pci,fsdev=shared,mount_tag=shared");
    }

    arguments << QStringLiteral("-device") << QStringLiteral("virtio-serial-pci,id=serial0")
              << QStringLiteral("-chardev") << QStringLiteral("socket,id=console,fd=%1").arg(plan.consoleFd)
              << QStringLiteral("-device")
              << QStringLiteral("virtserialport,bus=serial0.0,chardev=console,name=%1").arg(QLatin1String(kConsolePortName))
              << QStringLiteral("-chardev") << QStringLiteral("socket,id=control,fd=%1").arg(plan.controlFd)
              << QStringLiteral("-device")
              << QStringLiteral("virtserialport,bus=serial0.0,chardev=control,name=%1").arg(QLatin1String(kControlPortName));
    if (plan.monitorFd >= 0)
        arguments << QStringLiteral("-chardev") << QStringLiteral("socket,id=monitor,fd=%1").arg(plan.monitorFd)
                  << QStringLiteral("-mon") << QStringLiteral("chardev=monitor,mode=control");
    if (plan.incomingFd >= 0)
        arguments << QStringLiteral("-incoming") << QStringLiteral("fd:%1").arg(plan.incomingFd);
    return arguments;
}

QString savedBootKey(const QemuLaunchPlan& plan, const QString& qemuProgram)
{
    // What differs between launches of one machine stands in by a mark.
    QemuLaunchPlan shape = plan;
    shape.serialFd = plan.serialFd >= 0 ? 3 : -1;
    shape.consoleFd = 4;
    shape.controlFd = 5;
    shape.monitorFd = plan.monitorFd >= 0 ? 6 : -1;
    shape.incomingFd = -1;
    // How fast the guest may write is the host's affair, not the machine's.
    shape.diskWriteBytesPerSecond = 0;
    shape.sharedFolderWriteBytesPerSecond = 0;
    QString line = qemuArguments(shape).join(QLatin1Char('\n'));
    for (const QString& varying : {plan.rootDiskPath, plan.sharedDirectory, plan.proxySocketPath, plan.relayLogPath}) {
        if (!varying.isEmpty())
            line.replace(varying, QStringLiteral("<path>"));
    }
    // The guest knows its disk's size, never its path.
    QByteArray identity = line.toUtf8();
    for (const QString& path : {qemuProgram, plan.kernelPath, plan.initrdPath, plan.firmwarePath, plan.rootDiskPath}) {
        const QFileInfo file(path);
        identity += '\n' + (path == plan.rootDiskPath ? QByteArray() : QFile::encodeName(file.absoluteFilePath())) + ' '
            + QByteArray::number(file.exists() ? file.size() : -1);
        if (path != plan.rootDiskPath)
            identity += ' ' + QByteArray::number(file.lastModified().toMSecsSinceEpoch());
    }
    return QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(32));
}
