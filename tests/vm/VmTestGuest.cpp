#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/guest/LinuxVMOptions.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "AwaitTask.h"

#include <algorithm>
#include <exception>

struct VmTestGuest::Parts {
    QTemporaryDir scratch;  // the shared folder's image
    QTemporaryDir shared;
    std::unique_ptr<VMState> state;
    std::unique_ptr<LinuxBridge> bridge;
};

namespace {

VmTestGuest* g_guest = nullptr;
// A first boot that misses its limit on a loaded machine is tried again, by
// the next test that needs the guest too, but not without end: a guest that
// cannot boot here would cost every test its boot limit.
int g_firstBoots = 0;
constexpr int kMostFirstBoots = 3;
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
    // A loaded machine (a build beside the tests) can take the app's own
    // limit to boot; the test waits kGuestBootLimitMs.
    options.bootTimeoutSeconds = std::max(options.bootTimeoutSeconds, kGuestBootLimitMs / 1000 - 10);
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
    const QString images = imagesFolder();
    if (images.isEmpty() || !QFileInfo::exists(QDir(images).filePath(QStringLiteral("rootfs.img")))) {
        g_reason = QStringLiteral("no VM images: set TOVIMBLE_VM_IMAGES (scripts/test builds them)");
        return nullptr;
    }
    VmTestGuest* guest = nullptr;
    // Twice within this test at first, then once for each later test, up
    // to kMostFirstBoots in all.
    for (int tries = 0; !guest && g_firstBoots < kMostFirstBoots && tries < 2; ++tries) {
        ++g_firstBoots;
        guest = new VmTestGuest;
        const QString failure = QStringLiteral("the test guest did not boot (try %1 of %2): ").arg(g_firstBoots).arg(kMostFirstBoots);
        if (!boot(*guest, failure)) {
            qWarning().noquote() << "VmTestGuest:" << g_reason;
            delete guest;
            guest = nullptr;
        }
    }
    if (!guest)
        return nullptr;
    g_guest = guest;
    qAddPostRoutine(releaseGuest);
    return g_guest;
}
