#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// The composition root of the windowed app: builds every service once, in a
// fixed order, hands each the services built before it, and owns them all
// for the life of the app.
class AppCoordinator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")

public:
    explicit AppCoordinator(QObject* parent = nullptr);
    ~AppCoordinator() override;
};
