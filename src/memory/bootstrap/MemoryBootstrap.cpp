/*
 * Builds the user profile store and its tool, then the long-term memory services over that same
 * store, and connects them to the chat service when there is one. build() runs straight through
 * and returns a bundle holding what it made, but the profile's default files are written only
 * later, from the event loop. The tool router, credentials, assistant service and notifications
 * may each be absent, and their step is then skipped.
 */
#include "memory/bootstrap/MemoryBootstrap.h"

#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "core/AppSupportDirectory.h"
#include "core/Logging.h"
#include "health/AppNotifications.h"
#include "memory/MemoryServices.h"
#include "memory/UserProfileFileStore.h"
#include "memory/UserProfileTool.h"

#include <QDir>
#include <QCoreApplication>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

// Defaulted here and not in the header, where MemoryServices is only forward-declared: destroying
// the unique_ptr needs the complete type.
MemoryBundle::MemoryBundle() = default;
MemoryBundle::~MemoryBundle() = default;
MemoryBundle::MemoryBundle(MemoryBundle&&) noexcept = default;
MemoryBundle& MemoryBundle::operator=(MemoryBundle&&) noexcept = default;

namespace MemoryBootstrap {

namespace {

// The default soul and memories files are written once the event loop
// runs. When the folder cannot take them, the profile is off (its reads
// fail, its tool says so) and the person is told: the window listens by
// then.
void prepareProfile(const std::shared_ptr<UserProfileFileStore>& store, AppNotifications* notifications)
{
    // The timer is dropped if its context object is destroyed first, so the raw notifications
    // pointer in the lambda cannot dangle. Without notifications the application object stands in
    // and a failure is only logged.
    QObject* context = notifications ? static_cast<QObject*>(notifications) : QCoreApplication::instance();
    // The lambda copies the shared_ptr, which keeps the store alive until it has run even if the
    // bundle is gone by then.
    QTimer::singleShot(0, context, [store, notifications] {
        try {
            store->bootstrap();
        } catch (const UserProfileError& error) {
            qCWarning(lcMemory, "UserProfileStore: bootstrap failed: %s", error.what());
            if (notifications)
                notifications->postError(
                    AppNotifications::kShowRecovery,
                    UserProfileError(UserProfileErrorCode::writeFailed,
                                     u"The user profile could not start: its folder %1 cannot be written (%2)."_s.arg(
                                         QDir::toNativeSeparators(store->directory()), QString::fromUtf8(error.what()))));
        }
    });
}

}  // namespace

MemoryBundle build(const Collaborators& collaborators)
{
    MemoryBundle bundle;
    bundle.userProfileStore = std::make_shared<UserProfileFileStore>(
        appSupportDirectory(u"v2/UserProfile"_s), collaborators.privacyRegistry);
    prepareProfile(bundle.userProfileStore, collaborators.notifications);
    bundle.userProfileTool = std::make_shared<UserProfileTool>(bundle.userProfileStore);
    if (AssistantToolRouter* router = collaborators.toolRouter)
        router->register_(bundle.userProfileTool);

    MemoryServices::Inputs inputs;
    inputs.database = collaborators.database;
    inputs.eventStore = collaborators.eventStore;
    inputs.settingsStore = collaborators.settingsStore;
    inputs.session = collaborators.session;
    if (collaborators.credentials)
        inputs.credentials.emplace(*collaborators.credentials);
    inputs.privacy = collaborators.privacyRegistry;
    inputs.profileStore = bundle.userProfileStore;
    inputs.memoryDirectory = appSupportDirectory(u"v2/Memory"_s);
    inputs.meter = collaborators.meter;
    bundle.memory = std::make_unique<MemoryServices>(inputs);
    if (AssistantService* service = collaborators.assistantService) {
        // The service shares the one store object that the tool and the memory services hold, not
        // a second one over the same folder.
        service->collaborators().userProfileStore = bundle.userProfileStore;
        bundle.memory->attach(service);
    }
    return bundle;
}

}  // namespace MemoryBootstrap
