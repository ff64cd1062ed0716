// File transfer of LinuxBridge. Every content travels as a file through the
// shared folder (host: sharedDirectory, guest: /mnt/shared), never inside a
// console line, so each byte arrives as it was sent whatever its size.

#include "vm/bridge/LinuxBridge.h"
#include "core/FileNames.h"

#include "branching/BranchTracker.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/GuestScript.h"
#include "vm/bridge/LinuxBridgeError.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>


namespace {

constexpr int kCopyTimeout = 15;

QString newTransferName()
{
    return QStringLiteral(".transfer_") + uuidText(QUuid::createUuid());
}

// $1 a regular file of at most $2 bytes to copy to $3. Checked in the guest
// before a byte is copied: a device, a FIFO or a huge sparse file never
// reaches the shared folder. The copy is bounded too, should the file
// change between the check and the copy; the host bounds what it reads in turn.
constexpr char kCopyOutScript[] = R"([ -e "$1" ] || exit 2
[ -f "$1" ] || exit 3
size=$("$t/stat" -L -c %s -- "$1") || exit 2
[ "$size" -le "$2" ] || { printf '%s' "$size"; exit 4; }
copyAtMost "$1" "$3" "$2"
)";

// $1 the transfer file, $2 the target (its folder made first; a folder of
// that name is an error, never a place to copy into; a link is written
// through, as cp would). The copy lands whole or not at all (put), since a
// kill of the app takes the guest's unsynced writes with it; a device, a
// FIFO or a kernel setting is written into. Then at most $4 + 1 bytes of
// the target are copied back to $3 for the host to hash and compare with
// the $4 bytes it sent: a device that keeps nothing of it (/dev/zero)
// reads back no endless copy.
// The hash is the host's, so a faked sha256sum in the guest changes
// nothing; guest root can still copy back something other than the target
// (or change the target after), which no check from outside can rule out.
constexpr char kWriteScript[] = R"(p=${2%/*}
[ -z "$p" ] || [ -d "$p" ] || "$t/mkdir" -p -- "$p" || exit 1
d=$2
[ ! -L "$d" ] || d=$("$t/realpath" -e -- "$2") || exit 1
[ ! -d "$d" ] || { printf 'cannot overwrite directory %s\n' "$2" >&2; exit 1; }
put "$1" "$d" || exit 1
copyAtMost "$2" "$3" "$4"
)";

// $1 the transfer file, $2 the folder, $3 the stem, $4 the extension: the
// first free name is claimed (GuestScript::withClaim), so two uploads
// never take one name; then the copy put over the claimed file. Prints the
// path and copies the copy back to $5 ($6 bytes sent), as above.
constexpr char kKeepBothScript[] = R"([ -d "$2" ] || "$t/mkdir" -p -- "$2" || exit 1
p=$(claim "$2" "$3" "$4") || exit 2
put "$1" "$p" "$p" || exit 1
printf '%s\n' "$p"
copyAtMost "$p" "$5" "$6"
)";

// A script of this file: the tools folder and the copies' functions.
QString fileScript(const char* body)
{
    return GuestScript::withFileCopies(GuestScript::withTools(body));
}

// The copy's time: 15 seconds and one more per 4 MiB.
int copyTimeout(qint64 bytes)
{
    return kCopyTimeout + int(std::min<qint64>(bytes >> 22, 3600));
}

struct TransferSent {
    QByteArray sha256;
    QString error;  // empty when sent
};

// Streams a host file into a new transfer file off the GUI thread.
QFuture<TransferSent> sendTransferFile(const SharedFolder& folder, const QString& source, const QString& name)
{
    return QtConcurrent::run([folder, source, name] {
        TransferSent result;
        if (!folder.copyInto(source, name, &result.error, &result.sha256) && result.error.isEmpty())
            result.error = QStringLiteral("Cannot send %1").arg(source);
        return result;
    });
}

// A name the host file system takes after "tovimble-download-XXXXXX_":
// whole characters, at most 120 bytes of UTF-8 (names end at 255 bytes).
QString downloadSuffix(const QString& name)
{
    QString suffix;
    qsizetype bytes = 0;
    for (qsizetype at = 0; at < name.size();) {
        const qsizetype length = name.at(at).isHighSurrogate() && at + 1 < name.size() ? 2 : 1;
        const QString character = name.mid(at, length);
        bytes += character.toUtf8().size();
        if (bytes > 120)
            break;
        suffix += character;
        at += length;
    }
    if (suffix.isEmpty() || suffix.contains(QLatin1String("XXXXXX")))
        return QStringLiteral("download");
    return suffix;
}

// The SHA-256 the host computes of a transfer file (at most `maxBytes`)
// off the GUI thread; empty with the reason when it cannot.
QFuture<TransferSent> hashTransferFile(const SharedFolder& folder, const QString& name, qint64 maxBytes)
{
    return QtConcurrent::run([folder, name, maxBytes] {
        TransferSent result;
        if (!folder.hashRegularFile(name, maxBytes, &result.sha256, &result.error)) {
            result.sha256.clear();
            if (result.error.isEmpty())
                result.error = QStringLiteral("Cannot read %1").arg(name);
        }
        return result;
    });
}

struct TransferText {
    QString text;
    QString error;  // empty when read
};

// Reads and decodes a transfer file off the GUI thread.
QFuture<TransferText> readTransferText(const SharedFolder& folder, const QString& name)
{
    return QtConcurrent::run([folder, name] {
        TransferText result;
        QByteArray bytes;
        if (!folder.readRegularFile(name, &bytes, &result.error, LinuxBridge::readFileLimit)) {
            if (result.error.isEmpty())
                result.error = QStringLiteral("Cannot read %1").arg(name);
            return result;
        }
        QStringDecoder decoder(QStringDecoder::Utf8);
        result.text = decoder.decode(bytes);
        if (decoder.hasError()) {
            result.text.clear();
            result.error = QStringLiteral("%1 is not UTF-8 text").arg(name);
        }
        return result;
    });
}

struct TransferCopy {
    QString path;  // empty on failure
    QString error;
};

// Copies a transfer file of at most `maxBytes` to a private file off the
// GUI thread.
QFuture<TransferCopy> copyTransferOut(const SharedFolder& folder, const QString& name, const QString& suffix, qint64 maxBytes)
{
    return QtConcurrent::run([folder, name, suffix, maxBytes] {
        TransferCopy result;
        result.path = folder.copyOutRegularFile(name, suffix, &result.error, maxBytes);
        return result;
    });
}

} // namespace

QCoro::Task<void> LinuxBridge::copyOutOfGuest(QString resolved, QString transferName, qint64 maxBytes)
{
    const QStringList arguments{resolved, QString::number(maxBytes), m_sharedFolder.guestPath(transferName)};
    const GuestCommandResult copied = co_await run(fileScript(kCopyOutScript), arguments, kCopyTimeout);
    switch (copied.exitCode) {
    case 0:
        co_return;
    case 2:
        throw LinuxBridgeError(LinuxBridgeError::Code::fileNotFound, resolved);
    case 3:
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               QStringLiteral("Cannot read %1: it is not a regular file").arg(resolved));
    case 4:
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               QStringLiteral("Cannot read %1: it holds %2 bytes, more than the limit of %3 bytes (%4 MiB)")
                                   .arg(resolved, copied.output.trimmed())
                                   .arg(maxBytes)
                                   .arg(maxBytes >> 20));
    default:
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               QStringLiteral("Cannot read %1: %2")
                                   .arg(resolved, copied.output.isEmpty() ? QStringLiteral("the copy failed with status %1").arg(copied.exitCode)
                                                                          : copied.output));
    }
}

QCoro::Task<QString> LinuxBridge::readGuestFile(QString resolved)
{
    const QString name = newTransferName();
    // Every way out removes the transfer file. (No scope guard: GCC 12
    // destroys lambda captures of a coroutine frame twice.)
    try {
        co_await copyOutOfGuest(resolved, name, readFileLimit);
    } catch (...) {
        m_sharedFolder.remove(name);
        throw;
    }
    const TransferText read = co_await readTransferText(m_sharedFolder, name);
    m_sharedFolder.remove(name);
    if (!read.error.isEmpty()) {
        qCWarning(lcVm).noquote() << "LinuxBridge:" << read.error;
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, QStringLiteral("Cannot read transferred file"));
    }
    co_return read.text;
}

QCoro::Task<QString> LinuxBridge::readBackDifference(QString readBackName, QByteArray expected, qint64 size)
{
    const TransferSent readBack = co_await hashTransferFile(m_sharedFolder, readBackName, size);
    m_sharedFolder.remove(readBackName);
    if (readBack.sha256 == expected)
        co_return QString();
    co_return readBack.sha256.isEmpty() ? readBack.error : QStringLiteral("SHA-256 %1").arg(QString::fromLatin1(readBack.sha256));
}

QCoro::Task<GuestCommandResult> LinuxBridge::writeThroughSharedFolder(QString script, QStringList arguments, QString transferName,
                                                                      QByteArray bytes)
{
    QString error;
    if (!m_sharedFolder.createFile(transferName, bytes, &error))
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, error);
    const GuestCommandResult result = co_await run(std::move(script), std::move(arguments), kCopyTimeout);
    m_sharedFolder.remove(transferName);
    co_return result;
}

QCoro::Task<void> LinuxBridge::writeResolved(QString resolved, QByteArray bytes, QString failurePrefix)
{
    const QString name = newTransferName();
    const QString readBack = newTransferName();
    const QStringList arguments{m_sharedFolder.guestPath(name), resolved, m_sharedFolder.guestPath(readBack), QString::number(bytes.size())};
    const GuestCommandResult result = co_await writeThroughSharedFolder(fileScript(kWriteScript), arguments, name, bytes);
    if (result.exitCode != 0) {
        m_sharedFolder.remove(readBack);
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, failurePrefix + result.output);
    }
    // A copy that claims success must hold what was sent, as the host reads it.
    const QByteArray expected = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    const QString difference = co_await readBackDifference(readBack, expected, bytes.size());
    if (!difference.isEmpty())
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               failurePrefix
                                   + QStringLiteral("the guest's copy of %1 does not hold the %2 bytes sent (SHA-256 %3, read back: %4)")
                                         .arg(resolved)
                                         .arg(bytes.size())
                                         .arg(QString::fromLatin1(expected), difference));
}

QCoro::Task<std::optional<QString>> LinuxBridge::branchContentBefore(QString resolved)
{
    try {
        co_await ensureRunning();
        QString text = co_await readGuestFile(resolved);
        co_return text;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<QString> LinuxBridge::readFile(QString path)
{
    const QString resolved = requirePath(path);
    co_await ensureRunning();
    if (m_branchTracker && GuestPath::isUnderWorkspace(resolved)) {
        if (m_branchTracker->isDeletedOnBranch(resolved))
            throw LinuxBridgeError(LinuxBridgeError::Code::fileNotFound, resolved);
        const std::optional<QString> copy = m_branchTracker->branchCopyPath(resolved);
        if (copy)
            co_return co_await readGuestFile(resolvePath(*copy));
    }
    co_return co_await readGuestFile(resolved);
}

QCoro::Task<void> LinuxBridge::writeFile(QString path, QString content)
{
    const QString resolved = requirePath(path);
    const QByteArray bytes = content.toUtf8();
    if (shadowedMutation(QStringLiteral("[SHADOW] Would have written %1 bytes to %2").arg(bytes.size()).arg(resolved)))
        co_return;
    co_await ensureRunning();

    if (m_branchTracker && GuestPath::isUnderWorkspace(resolved)) {
        const std::optional<QString> before = co_await branchContentBefore(resolved);
        if (!m_branchTracker)
            throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, QStringLiteral("Branch write failed: the branch tracker is gone"));
        const QString branchPath = resolvePath(co_await m_branchTracker->redirectWrite(resolved, before, std::nullopt));
        co_await writeResolved(branchPath, bytes, QStringLiteral("Branch write failed: "));
        if (m_branchTracker)
            m_branchTracker->recordWrittenContent(resolved, content);
        m_treeCache.invalidate(GuestPath::parent(branchPath));
        co_return;
    }

    co_await writeResolved(resolved, bytes, QStringLiteral("Write failed: "));
    m_treeCache.invalidate(GuestPath::parent(resolved));
}

QCoro::Task<void> LinuxBridge::appendFile(QString path, QString content)
{
    const QString resolved = requirePath(path);
    const QByteArray bytes = content.toUtf8();
    if (shadowedMutation(QStringLiteral("[SHADOW] Would have appended %1 bytes to %2").arg(bytes.size()).arg(resolved)))
        co_return;
    co_await ensureRunning();

    if (m_branchTracker && GuestPath::isUnderWorkspace(resolved)) {
        QString current;
        try {
            current = co_await readFile(path);
        } catch (const std::exception&) {
            current.clear();
        }
        co_await writeFile(path, current + content);
        co_return;
    }

    // The parent must exist: no mkdir here.
    const QString name = newTransferName();
    const QStringList arguments{m_sharedFolder.guestPath(name), resolved};
    const GuestCommandResult result =
        co_await writeThroughSharedFolder(GuestScript::withTools(R"(exec "$t/cat" -- "$1" >>"$2")"), arguments, name, bytes);
    if (result.exitCode != 0) {
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               bytes.size() > inlineLimit ? QStringLiteral("Append failed: ") + result.output : result.output);
    }
    m_treeCache.invalidate(GuestPath::parent(resolved));
}

QCoro::Task<GuestCommandResult> LinuxBridge::sendThroughSharedFolder(QString script, QStringList arguments, QString hostFile,
                                                                     QByteArray* sha256)
{
    const QString name = newTransferName();
    const TransferSent sent = co_await sendTransferFile(m_sharedFolder, hostFile, name);
    if (!sent.error.isEmpty())
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, sent.error);
    arguments.prepend(m_sharedFolder.guestPath(name));
    GuestCommandResult result;
    try {
        result = co_await run(std::move(script), std::move(arguments), copyTimeout(QFileInfo(hostFile).size()));
    } catch (...) {
        m_sharedFolder.remove(name);
        throw;
    }
    m_sharedFolder.remove(name);
    *sha256 = sent.sha256;
    co_return result;
}

QCoro::Task<void> LinuxBridge::uploadFile(QString hostFile, QString guestPath)
{
    const QString resolved = requirePath(guestPath);
    const QString name = QFileInfo(hostFile).fileName();
    if (shadowedMutation(QStringLiteral("[SHADOW] Would have uploaded %1 \u2192 %2").arg(name, resolved)))
        co_return;
    co_await ensureRunning();

    QByteArray expected;
    const QString readBack = newTransferName();
    const qint64 size = QFileInfo(hostFile).size();
    const QStringList arguments{resolved, m_sharedFolder.guestPath(readBack), QString::number(size)};
    auto sending = sendThroughSharedFolder(fileScript(kWriteScript), arguments, hostFile, &expected);
    const GuestCommandResult result = co_await sending;
    if (result.exitCode != 0) {
        m_sharedFolder.remove(readBack);
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, QStringLiteral("Upload failed: ") + result.output);
    }
    const QString difference = co_await readBackDifference(readBack, expected, size);
    if (!difference.isEmpty())
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               QStringLiteral("Upload failed: the guest's copy of %1 does not hold what was sent").arg(resolved));
    m_treeCache.invalidate(GuestPath::parent(resolved));
}

QCoro::Task<QString> LinuxBridge::uploadFileKeepingBoth(QString hostFile, QString guestFolder, QString name)
{
    const QString folder = requirePath(guestFolder);
    if (!SharedFolder::isPlainName(name) || name.contains(u'\n'))
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, QStringLiteral("Not a plain file name: %1").arg(name));
    const QString proposed = folder == u"/" ? u'/' + name : folder + u'/' + name;
    if (shadowedMutation(QStringLiteral("[SHADOW] Would have uploaded %1 \u2192 %2").arg(QFileInfo(hostFile).fileName(), proposed)))
        co_return proposed;
    co_await ensureRunning();

    const auto [stem, extension] = FileNames::split(name);
    QByteArray expected;
    const QString readBack = newTransferName();
    const qint64 size = QFileInfo(hostFile).size();
    const QStringList arguments{folder, stem, extension, m_sharedFolder.guestPath(readBack), QString::number(size)};
    auto sending = sendThroughSharedFolder(GuestScript::withClaim(fileScript(kKeepBothScript)), arguments, hostFile, &expected);
    const GuestCommandResult result = co_await sending;
    const QString path = result.output.section(u'\n', 0, 0);
    if (result.exitCode != 0 || !path.startsWith(folder))
        m_sharedFolder.remove(readBack);
    if (result.exitCode == 2)
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, QStringLiteral("Upload failed: no free name for %1 in %2").arg(name, folder));
    if (result.exitCode != 0 || !path.startsWith(folder))
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, QStringLiteral("Upload failed: ") + result.output);
    const QString difference = co_await readBackDifference(readBack, expected, size);
    if (!difference.isEmpty())
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               QStringLiteral("Upload failed: the guest's copy of %1 does not hold what was sent").arg(path));
    m_treeCache.invalidate(folder);
    co_return path;
}

QCoro::Task<QString> LinuxBridge::downloadFile(QString guestPath, qint64 maxBytes)
{
    const QString resolved = requirePath(guestPath);
    maxBytes = std::clamp<qint64>(maxBytes, 0, downloadLimit);
    co_await ensureRunning();
    const QString name = newTransferName();
    try {
        co_await copyOutOfGuest(resolved, name, maxBytes);
    } catch (...) {
        m_sharedFolder.remove(name);
        throw;
    }
    // The guest can swap the transfer file for a link at any time: open it
    // once without following links and hand out a private copy of what was
    // opened, never a path in the shared folder.
    // The guest may still be growing the file: the host copy stops at the
    // limit too.
    const TransferCopy copied = co_await copyTransferOut(m_sharedFolder, name, downloadSuffix(FileNames::lastComponent(resolved)), maxBytes);
    m_sharedFolder.remove(name);
    if (copied.path.isEmpty())
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               QStringLiteral("The downloaded copy of %1 could not be taken: %2").arg(resolved, copied.error));
    co_return copied.path;
}
