#pragma once

#include "tools/VMAppToolProvider.h"
#include "vm/desktop/VMAppCatalogue.h"
#include "vm/guest/GuestCommandResult.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

class LinuxBridge;
class VMState;
class VMToolRegistry;

// The "Packages" app: lists the command-line tools the guest has, installs
// and removes Debian packages and searches the guest's package lists, for
// the agent (packages_list, packages_install, packages_uninstall,
// packages_search) and for the Packages window through the same entry.
//
// Only package names reach the guest, never command text: a name is letters,
// digits and "+-.:_" (not beginning with a sign or point), and goes into the
// command quoted. Results carry the command's real exit status; in shadow
// mode nothing runs and the answer says it was simulated. Packages installed
// here are remembered (in "installed-packages.json") so the listing shows
// them beside the catalogue's tools. Main thread.
class VMPackageManagerApp : public QObject, public VMAppToolProvider {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app")
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QString lastOutput READ lastOutput NOTIFY lastOutputChanged)
    Q_PROPERTY(QString lastSearchResults READ lastSearchResults NOTIFY lastSearchResultsChanged)

public:
    static constexpr int kInstallTimeoutSeconds = 120;
    static constexpr int kUninstallTimeoutSeconds = 60;
    // A search may fetch the lists first (20 s and more over the network).
    static constexpr int kSearchTimeoutSeconds = 90;
    static constexpr int kListTimeoutSeconds = 15;
    static constexpr qsizetype kMaxNameLength = 200;

    // `folder` keeps the packages installed here; empty: "v2/Apps".
    VMPackageManagerApp(VMState* vmState, LinuxBridge* bridge, QString folder = {}, QObject* parent = nullptr);

    const VMAppDescriptor& descriptor() const { return m_descriptor; }
    void setToolRegistry(VMToolRegistry* registry);
    VMToolRegistry* vmToolRegistry() const;

    QString appID() const override { return m_descriptor.id; }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    std::optional<double> executionTimeLimit(const QString& toolName) const override;

    // True while any install, uninstall or search runs.
    bool isWorking() const { return m_running > 0; }
    QString lastOutput() const { return m_lastOutput; }
    QString lastSearchResults() const { return m_lastSearchResults; }
    const QStringList& installedPackages() const { return m_installedPackages; }

    // Whether `name` is a package name this app hands to the guest.
    static bool isValidPackageName(const QString& name);
    // The guest commands, each value quoted.
    static QString installCommand(const QString& name);
    static QString uninstallCommand(const QString& name);
    static QString searchCommand(const QString& query);

signals:
    void isWorkingChanged();
    void lastOutputChanged();
    void lastSearchResultsChanged();

private:
    QCoro::Task<ToolResultPayload> listPackages(ToolCall call, QString category);
    QCoro::Task<ToolResultPayload> installPackage(ToolCall call, QString name);
    QCoro::Task<ToolResultPayload> uninstallPackage(ToolCall call, QString name);
    QCoro::Task<ToolResultPayload> searchPackages(ToolCall call, QString query);
    // Runs an install or uninstall command, then the registry's rescan.
    QCoro::Task<GuestCommandResult> runChange(QString command, int timeoutSeconds);
    bool shadowed() const;
    void beginWork();
    void endWork();
    void setLastOutput(const QString& output);
    void rememberInstalled(const QString& name, bool installed);
    void loadInstalledPackages();

    VMAppDescriptor m_descriptor;
    QPointer<VMState> m_vmState;
    QPointer<LinuxBridge> m_bridge;
    QPointer<VMToolRegistry> m_registry;
    QString m_statePath;
    QStringList m_installedPackages;
    QString m_lastOutput;
    QString m_lastSearchResults;
    int m_running = 0;
};
