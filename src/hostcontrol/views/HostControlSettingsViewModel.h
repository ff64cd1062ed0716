#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class HostControlService;
class TovimbleSettingsStore;

// The Tools tab's "Host Control" pane and its add-app sheet: whether the
// agent may use desktop apps at all, whether the accessibility bus is on
// (and turning it on), the approvals that persist with a revoke on each,
// and in the sheet the running apps' switches, the AppleScript entry and a
// desktop-file id typed by hand. Every change goes through the service and
// is saved at once. Main thread.
class HostControlSettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the settings window")
    // "host_control" among the enabled apps: the tools are offered at all.
    Q_PROPERTY(bool hostControlEnabled READ hostControlEnabled WRITE setHostControlEnabled NOTIFY settingsChanged)
    // Why host control cannot work in this session; empty when it can.
    Q_PROPERTY(QString unavailableReason READ unavailableReason CONSTANT)
    // "unknown" until the bus answered, then "on", "off", "readable" (off,
    // yet apps are on it and read) or "unreachable".
    Q_PROPERTY(QString accessibilityStatus READ accessibilityStatus NOTIFY accessibilityChanged)
    // {bundleID, displayName, initial, isAppleScript} per persistent approval, by id.
    Q_PROPERTY(QVariantList approvals READ approvals NOTIFY approvalsChanged)
    Q_PROPERTY(bool canRevokeAll READ canRevokeAll NOTIFY approvalsChanged)
    // The add-app sheet.
    Q_PROPERTY(bool appleScriptApproved READ appleScriptApproved NOTIFY approvalsChanged)
    // {bundleID, name, initial, isApproved} per running app, in the service's order.
    Q_PROPERTY(QVariantList runningApps READ runningApps NOTIFY runningAppsChanged)
    Q_PROPERTY(QString manualBundleID READ manualBundleID WRITE setManualBundleID NOTIFY manualBundleIDChanged)
    Q_PROPERTY(bool canAddManual READ canAddManual NOTIFY manualBundleIDChanged)

public:
    HostControlSettingsViewModel(HostControlService& service, TovimbleSettingsStore& store, QObject* parent = nullptr);

    bool hostControlEnabled() const;
    void setHostControlEnabled(bool on);
    QString unavailableReason() const { return m_unavailableReason; }
    QString accessibilityStatus() const { return m_accessibilityStatus; }
    QVariantList approvals() const;
    bool canRevokeAll() const;
    bool appleScriptApproved() const;
    QVariantList runningApps() const { return m_runningApps; }
    QString manualBundleID() const { return m_manualBundleID; }
    void setManualBundleID(const QString& text);
    bool canAddManual() const { return !m_manualBundleID.trimmed().isEmpty(); }

    // Asks the bus whether accessibility is on (answers later).
    Q_INVOKABLE void refreshAccessibilityStatus();
    // Turns the bus's accessibility on, then asks again.
    Q_INVOKABLE void requestAccessibilityAccess();
    Q_INVOKABLE void revoke(const QString& bundleID);
    Q_INVOKABLE void revokeAll();
    // The sheet: opening empties the field and lists the running apps.
    Q_INVOKABLE void openAddSheet();
    Q_INVOKABLE void refreshRunningApps();
    Q_INVOKABLE void setAppleScriptApproval(bool on);
    Q_INVOKABLE void setAppApproval(const QString& bundleID, bool on);
    // Approves the typed id, trimmed, with ".desktop" added when it lacks
    // it (approvals key on desktop-file ids); then empties the field.
    Q_INVOKABLE void addManualBundleID();

signals:
    void settingsChanged();
    void accessibilityChanged();
    void approvalsChanged();
    void runningAppsChanged();
    void manualBundleIDChanged();

private:
    void setAccessibilityStatus(const QString& status);

    QPointer<HostControlService> m_service;
    TovimbleSettingsStore& m_store;
    QString m_unavailableReason;
    QString m_accessibilityStatus = QStringLiteral("unknown");
    QVariantList m_runningApps;
    QString m_manualBundleID;
};
