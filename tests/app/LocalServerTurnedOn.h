#pragma once

#include "core/AppSupportDirectory.h"
#include "localserver/TLSIdentity.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include <QString>

#include <optional>

// The data folder of a person who finished setup and turned the local
// server on: the fingerprint of the identity their paired phones trust, or
// nothing when the settings could not be saved.
inline std::optional<QString> localServerTurnedOn()
{
    const QString trusted = TLSIdentity::loadOrCreate(KeychainHelper::shared()).fingerprint;
    TovimbleSettingsStore store(appSupportDirectory(QStringLiteral("v2")), KeychainHelper::shared());
    store.editSettings([](TovimbleSettings& settings) {
        settings.hasCompletedSetup = true;
        settings.localServerEnabled = true;
    });
    if (!store.save())
        return std::nullopt;
    return trusted;
}
