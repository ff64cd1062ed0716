#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/guest/LinuxVMOptions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "AwaitTask.h"

#include <exception>

struct VmTestGuest::Parts {
    QTemporaryDir scratch;  // the shared folder's image
    QTemporaryDir shared;
    std::unique_ptr<VMState> state;
    std::unique_ptr<LinuxBridge> bridge;
};

namespace {

VmTestGuest* g_guest = nullptr;
bool g_tried = false;
QString g_reason;

// Boots the guest when it is not running; false with g_reason filled.
bool boot(VmTestGuest& guest, const QString& failure)
{
    if (guest.vm().isRunning())
        return true;
    try {
        awaitTask(guest.bridge().ensureRunning(), kGuestBootLimitMs);
        return true;
    } catch (const std::exception& error) {
        g_reason = failure + QString::fromUtf8(error.what());
        return false;
    }
}

void releaseGuest()
{
    delete g_guest;
    g_guest = nullptr;
}

} // namespace

QString VmTestGuest::imagesFolder()
{
    return qEnvironmentVariable("TOVIMBLE_VM_IMAGES");
}

bool VmTestGuest::turnedOff()
{
    return !qEnvironmentVariableIsEmpty("TOVIMBLE_SKIP_VM");
}

QString VmTestGuest::unavailableReason()
{
    return g_reason;
}

VmTestGuest::VmTestGuest() : m_parts(std::make_unique<Parts>())
{
    LinuxVMOptions options;
    options.vmDirectory = imagesFolder();
    options.discardDiskWrites = true;
    // Bounded as the app's is, smaller: every transfer of the tests passes
    // through the bound.
    options.sharedFolderLimitMiB = sharedFolderLimitMiB;
    options.sharedFolderImage = QDir(m_parts->scratch.path()).filePath(QStringLiteral("shared.img"));
    // A stop a test leaves behind is this guest's alone.
    options.stateDirectory = m_parts->scratch.path();
    m_parts->state = std::make_unique<VMState>();
    auto* vm = new LinuxVM(m_parts->shared.path(), options);
    auto* bootManager = new LinuxBootManager(options.vmDirectory);
    m_parts->bridge = std::make_unique<LinuxBridge>(vm, m_parts->shared.path(), bootManager);
    m_parts->bridge->setVMState(m_parts->state.get());
    m_parts->state->setLinuxBridge(m_parts->bridge.get());
    m_state = m_parts->state.get();
    m_bridge = m_parts->bridge.get();
}

VmTestGuest::~VmTestGuest() = default;

LinuxVM& VmTestGuest::vm()
{
    return *m_bridge->linuxVM();
}

QString VmTestGuest::sharedFolder() const
{
    return m_parts->shared.path();
}

VmTestGuest* VmTestGuest::acquire()
{
    if (g_guest)
        return boot(*g_guest, QStringLiteral("the test guest did not boot again: ")) ? g_guest : nullptr;
    if (g_tried)
        return nullptr;
    g_tried = true;
    const QString images = imagesFolder();
    if (images.isEmpty() || !QFileInfo::exists(QDir(images).filePath(QStringLiteral("rootfs.img")))) {
        g_reason = QStringLiteral("no VM images: set TOVIMBLE_VM_IMAGES (scripts/test builds them)");
        return nullptr;
    }
    auto* guest = new VmTestGuest;
    if (!boot(*guest, QStringLiteral("the test guest did not boot: "))) {
        delete guest;
        return nullptr;
    }
    g_guest = guest;
    qAddPostRoutine(releaseGuest);
    return g_guest;
}
