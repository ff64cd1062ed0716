// File transfer of LinuxBridge. Every content travels as a file through the
// shared folder (host: sharedDirectory, guest: /mnt/shared), never inside a
// console line, so each byte arrives as it was sent whatever its size.

#include "vm/bridge/LinuxBridge.h"

#include "branching/BranchTracker.h"
#include "core/Logging.h"
#include "core/ShellQuote.h"
#include "core/UuidText.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridgeError.h"

#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>

namespace {

constexpr int kCopyTimeout = 15;

QString newTransferName()
{
    return QStringLiteral(".transfer_") + uuidText(QUuid::createUuid());
}

// mkdir -p of the parent, ignoring its result, then `command`.
QString withParentFolder(const QString& resolved, const QString& command)
{
    const QString parent = GuestPath::parent(resolved);
    if (parent.isEmpty() || parent == QLatin1String("/"))
        return command;
    return QStringLiteral("mkdir -p ") + shellQuote(parent) + QStringLiteral(" 2>/dev/null; ") + command;
}

} // namespace

QCoro::Task<QString> LinuxBridge::readGuestFile(QString resolved)
{
    const QString name = newTransferName();
    const GuestCommandResult copied =
        co_await run(QStringLiteral("cp ") + shellQuote(resolved) + QLatin1Char(' ') + shellQuote(m_sharedFolder.guestPath(name)),
                     kCopyTimeout);
    if (copied.exitCode != 0) {
        m_sharedFolder.remove(name);
        throw LinuxBridgeError(LinuxBridgeError::Code::fileNotFound, resolved);
    }
    QByteArray bytes;
    QString error;
    const bool read = m_sharedFolder.readRegularFile(name, &bytes, &error);
    m_sharedFolder.remove(name);
    if (!read) {
        qCWarning(lcVm).noquote() << "LinuxBridge:" << error;
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, QStringLiteral("Cannot read transferred file"));
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, QStringLiteral("Cannot read transferred file"));
    co_return text;
}

QCoro::Task<GuestCommandResult> LinuxBridge::writeThroughSharedFolder(QString command, QString transferName, QByteArray bytes)
{
    QString error;
    if (!m_sharedFolder.createFile(transferName, bytes, &error))
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, error);
    const GuestCommandResult result = co_await run(std::move(command), kCopyTimeout);
    m_sharedFolder.remove(transferName);
    co_return result;
}

QCoro::Task<void> LinuxBridge::writeResolved(QString resolved, QByteArray bytes, QString failurePrefix)
{
    const QString name = newTransferName();
    const QString copy =
        QStringLiteral("cp ") + shellQuote(m_sharedFolder.guestPath(name)) + QLatin1Char(' ') + shellQuote(resolved);
    const GuestCommandResult result = co_await writeThroughSharedFolder(withParentFolder(resolved, copy), name, bytes);
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, failurePrefix + result.output);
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
    const GuestCommandResult result = co_await writeThroughSharedFolder(
        QStringLiteral("cat ") + shellQuote(m_sharedFolder.guestPath(name)) + QStringLiteral(" >> ") + shellQuote(resolved), name,
        bytes);
    if (result.exitCode != 0) {
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               bytes.size() > inlineLimit ? QStringLiteral("Append failed: ") + result.output : result.output);
    }
    m_treeCache.invalidate(GuestPath::parent(resolved));
}

QCoro::Task<void> LinuxBridge::uploadFile(QString hostFile, QString guestPath)
{
    const QString resolved = requirePath(guestPath);
    const QString name = QFileInfo(hostFile).fileName();
    if (shadowedMutation(QStringLiteral("[SHADOW] Would have uploaded %1 \u2192 %2").arg(name, resolved)))
        co_return;
    co_await ensureRunning();

    QString error;
    if (!SharedFolder::isPlainName(name) || !m_sharedFolder.copyInto(hostFile, name, &error))
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               error.isEmpty() ? QStringLiteral("Cannot upload %1").arg(hostFile) : error);
    const QString copy =
        QStringLiteral("cp ") + shellQuote(m_sharedFolder.guestPath(name)) + QLatin1Char(' ') + shellQuote(resolved);
    const GuestCommandResult result = co_await run(withParentFolder(resolved, copy), kCopyTimeout);
    m_sharedFolder.remove(name);
    if (result.exitCode != 0)
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, result.output);
    m_treeCache.invalidate(GuestPath::parent(resolved));
}

QCoro::Task<QString> LinuxBridge::downloadFile(QString guestPath)
{
    const QString resolved = requirePath(guestPath);
    co_await ensureRunning();
    const QString name = QStringLiteral(".download_") + uuidText(QUuid::createUuid()) + QLatin1Char('_')
        + GuestPath::lastComponent(resolved).left(180);
    const GuestCommandResult result =
        co_await run(QStringLiteral("cp ") + shellQuote(resolved) + QLatin1Char(' ') + shellQuote(m_sharedFolder.guestPath(name)),
                     kCopyTimeout);
    if (result.exitCode != 0) {
        m_sharedFolder.remove(name);
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed, result.output);
    }
    // Hand out nothing the guest could have turned into a link meanwhile.
    if (!m_sharedFolder.isRegularFile(name)) {
        m_sharedFolder.remove(name);
        throw LinuxBridgeError(LinuxBridgeError::Code::commandFailed,
                               QStringLiteral("The downloaded copy of %1 is not a regular file").arg(resolved));
    }
    co_return m_sharedFolder.hostPath(name);
}
