#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

class LinuxBridge;
class VMFirewall;
class VMState;
Q_MOC_INCLUDE("vm/desktop/VMState.h")

// The composition root of the windowed app: builds every service once, in a
// fixed order, hands each the services built before it, and owns them all
// for the life of the app.
class AppCoordinator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")
    Q_PROPERTY(VMState* vmState READ vmState CONSTANT)

public:
    explicit AppCoordinator(QObject* parent = nullptr);
    ~AppCoordinator() override;

    VMState* vmState() const { return m_vmState.get(); }
    // Empty when the workspace could not be built.
    LinuxBridge* linuxBridge() const { return m_linuxBridge.get(); }

private:
    std::unique_ptr<VMState> m_vmState;
    std::unique_ptr<LinuxBridge> m_linuxBridge;
    std::unique_ptr<VMFirewall> m_vmFirewall;
};
