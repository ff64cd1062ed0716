#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class LinuxBridge;
Q_MOC_INCLUDE("vm/bridge/LinuxBridge.h")

// The observable state of the workspace desktop. For now it carries what
// the Linux bridge and the readiness panel need: the shadow-mode flag and
// the bridge. Main thread only.
class VMState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app")
    Q_PROPERTY(bool shadowMode READ shadowMode WRITE setShadowMode NOTIFY shadowModeChanged)
    Q_PROPERTY(LinuxBridge* linuxBridge READ linuxBridge NOTIFY linuxBridgeChanged)

public:
    explicit VMState(QObject* parent = nullptr);

    // True while the workspace runs in shadow (dry-run) mode: mutating
    // operations are answered or logged instead of run.
    bool shadowMode() const { return m_shadowMode; }
    void setShadowMode(bool shadowMode);

    // The workspace's bridge, set by the workspace bootstrap. Not owned: the
    // coordinator owns the bridge and outlives this reference.
    LinuxBridge* linuxBridge() const { return m_linuxBridge; }
    void setLinuxBridge(LinuxBridge* bridge);

signals:
    void shadowModeChanged();
    void linuxBridgeChanged();

private:
    bool m_shadowMode = false;
    QPointer<LinuxBridge> m_linuxBridge;
};
