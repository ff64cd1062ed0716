#pragma once

#include "vm/desktop/VMAppCatalogue.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

// Whether one app counts as installed, and since when its state exists.
struct VMAppInstallState {
    QString appID;
    bool isInstalled = true;
    QDateTime installedAt;

    bool operator==(const VMAppInstallState&) const = default;

    QJsonObject toJson() const;
    // Throws JsonDecodeError when one of the three keys is missing or bad.
    static VMAppInstallState fromJson(const QJsonValue& json);
};

// The apps the workspace knows, the twelve built-in ones and those
// registered since start (plug-ins), with one install state per app id,
// kept in "app-states.json". The one install flag of the app: the dock and
// the plug-in manager read it, and the descriptors of allApps() carry it.
// Main thread.
class VMAppStore : public QObject {
    Q_OBJECT

public:
    // `folder` empty: "v2/Apps" of the data folder.
    explicit VMAppStore(QString folder = {}, QObject* parent = nullptr);

    // Known apps with `isInstalled` taken from their install state.
    QList<VMAppDescriptor> allApps() const;
    const QList<VMAppInstallState>& installStates() const { return m_installStates; }
    QString stateFilePath() const { return m_statePath; }

    // Makes the app known (an id already known keeps its descriptor) and
    // gives it an installed state when it has none; saves.
    void registerApp(const VMAppDescriptor& descriptor);
    void setInstalled(bool installed, const QString& appID);
    bool isInstalled(const QString& appID) const;
    // False (the reason logged) when the file could not be written.
    bool saveInstallStates();

signals:
    void appsChanged();

private:
    void loadInstallStates();
    void ensureBuiltInStates();

    QList<VMAppDescriptor> m_apps;
    QList<VMAppInstallState> m_installStates;
    QString m_statePath;
};
