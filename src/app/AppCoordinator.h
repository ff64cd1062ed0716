#pragma once

#include "settings/TovimbleSettingsStore.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

// The composition root of the windowed app: builds every service once, in a
// fixed order, hands each the services built before it, and owns them all
// for the life of the app.
class AppCoordinator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")

    Q_PROPERTY(TovimbleSettingsStore* settingsStore READ settingsStore CONSTANT)

public:
    explicit AppCoordinator(QObject* parent = nullptr);
    ~AppCoordinator() override;

    // Null only when it could not be built (logged).
    TovimbleSettingsStore* settingsStore() const { return m_settingsStore.get(); }

private:
    std::unique_ptr<TovimbleSettingsStore> m_settingsStore;
};
