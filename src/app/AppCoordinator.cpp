#include "app/AppCoordinator.h"

#include "core/AppSupportDirectory.h"
#include "core/Logging.h"

AppCoordinator::AppCoordinator(QObject* parent) : QObject(parent)
{
    // Settings and profiles come first: every later service reads them.
    try {
        m_settingsStore = std::make_unique<TovimbleSettingsStore>(appSupportDirectory(QStringLiteral("v2")),
                                                                  KeychainHelper::shared());
    } catch (const std::exception& error) {
        qCCritical(lcStorage) << "AppCoordinator: the settings store could not be built —" << error.what();
    }
}

AppCoordinator::~AppCoordinator() = default;
