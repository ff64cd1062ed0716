#pragma once

#include "skills/SkillManifest.h"
#include "vm/clitools/VMCLITool.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class LinuxBridge;
class SkillEngine;

// Which catalogue tools are installed in the guest and which the model may
// use, kept in "v2/VMTools/registry.json". A scan that does not come back
// whole (failed, timed out, simulated in shadow mode) changes nothing: the
// previous state stands. Main thread.
class VMToolRegistry : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app")

public:
    // `folder` holds "registry.json"; empty: "v2/VMTools" of the data folder.
    explicit VMToolRegistry(LinuxBridge* bridge, QString folder = {}, QObject* parent = nullptr);

    const QList<VMCLITool>& catalogTools() const { return m_catalogTools; }
    const QList<VMCLITool>& installedTools() const { return m_installedTools; }
    bool isScanning() const { return m_scans > 0; }
    QString registryPath() const { return m_registryPath; }

    // Looks for every catalogue executable in the guest with one command.
    // Returns false when the scan gave no usable answer (state kept).
    QCoro::Task<bool> scanInstalledTools();
    void setAgentUsable(const QString& id, bool usable);
    // Whether a command line installs software (by a package manager).
    static bool isInstallCommand(const QString& command);

    // The ready-made skill of a tool: how to call its agent tool.
    struct GeneratedSkill {
        SkillManifest manifest;
        QString body;  // the text of "SKILL.md"
    };
    static GeneratedSkill skillFor(const VMCLITool& tool);
    // Deploys the tool's skill through the engine (saved, checked, offered
    // as a tool); a refused or failed one is only logged.
    static QCoro::Task<void> generateSkill(VMCLITool tool, std::shared_ptr<SkillEngine> engine);

    std::function<void()> onInstalledToolsChanged;
    std::function<void(const VMCLITool&)> onToolDetected;

signals:
    void catalogToolsChanged();
    void isScanningChanged();

private:
    void loadPersistedState();
    void persistState();
    void recomputeInstalled();

    QPointer<LinuxBridge> m_bridge;
    QString m_registryPath;
    QList<VMCLITool> m_catalogTools;
    QList<VMCLITool> m_installedTools;
    int m_scans = 0;
};
