#pragma once

#include "tools/custom/CustomHTTPToolBridge.h"
#include "tools/custom/CustomToolError.h"
#include "tools/custom/CustomToolManifest.h"
#include "tools/web/BrowserURLGuard.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class AssistantToolRouter;
class KeychainHelper;
class QNetworkAccessManager;

// The person's installed custom HTTP tools: one manifest file each in the
// manifest folder ("<id>.json"), one running bridge each registered with
// the tool router, and at most one key each in the keyring. The list is
// kept in name order; the system prompt and the settings window read it.
//
// Only valid manifests are ever installed or loaded, and a stored file
// counts only when its name is its manifest's id, so neither a file's
// content nor a caller's id can name another path. Main thread.
class CustomToolManager : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kDownloadTimeLimit{15'000};
    static constexpr qint64 kManifestSizeCap = 1024 * 1024;

    // What the manager works with; any of them may be absent (a manager
    // that only lists, as the prompt's tests use): without a router no tool
    // is registered, without a session nothing is downloaded, without a
    // keyring no key is kept.
    struct Services {
        AssistantToolRouter* router = nullptr;
        QNetworkAccessManager* network = nullptr;
        const KeychainHelper* keychain = nullptr;
        // The URL guard's policy for downloads and tool calls.
        BrowserURLPolicy urlPolicy;
    };

    // Loads and starts every installed tool in `manifestDir` (created when missing).
    CustomToolManager(QString manifestDir, Services services, QObject* parent = nullptr);
    ~CustomToolManager() override;

    const QList<CustomToolManifest>& manifests() const { return m_manifests; }
    const QHash<QString, std::shared_ptr<CustomHTTPToolBridge>>& bridges() const { return m_bridges; }
    bool isRunning(const QString& id) const { return m_bridges.contains(id); }
    const QString& manifestDir() const { return m_manifestDir; }

    // Reads the folder again; files that do not decode, break a rule or are
    // not named after their id are skipped with a log line.
    void loadInstalled();
    void start(const CustomToolManifest& manifest);
    void stop(const QString& id);

    // Validates, refuses an id already installed (in any letter case: the
    // files would share a name on a case-insensitive disk), writes the file
    // and starts the tool. Throws CustomToolError; nothing changes then.
    CustomToolManifest install(CustomToolManifest manifest);
    // Downloads a manifest for review: https only (http only to this
    // machine), past the URL guard on every hop, status 200, at most
    // kManifestSizeCap, strict JSON, valid. Installs nothing. Throws
    // CustomToolError.
    QCoro::Task<CustomToolManifest> fetchManifest(QString urlText);
    // Stops the tool and removes its file and its key; never fails.
    void uninstall(const QString& id);
    bool isInstalled(const QString& id) const;

    // Keeps the tool's key in the keyring (nothing for a blank one).
    // Throws CustomToolError when the keyring refuses it.
    void saveSecret(const QString& secret, const CustomToolManifest& manifest) const;
    // Whether a key is saved for the tool; false when the keyring cannot say.
    bool hasSecret(const QString& id) const;

signals:
    void manifestsChanged();
    void bridgesChanged();

private:
    void startAll();
    void sortManifests();
    QString filePath(const QString& id) const;

    QString m_manifestDir;
    Services m_services;
    QList<CustomToolManifest> m_manifests;
    QHash<QString, std::shared_ptr<CustomHTTPToolBridge>> m_bridges;
};
