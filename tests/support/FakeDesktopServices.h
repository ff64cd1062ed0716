#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <memory>

// Stand-ins for the system's D-Bus services that the app talks to: logind
// (idle inhibitor locks and PrepareForSleep), UPower (mains or battery, the
// display device's charge) and the desktop's notification service. They are
// registered under the real names on their own connection to the test
// session's private bus, which the code under test is given as its bus.

// logind's manager as far as the app uses it: the inhibitor locks it hands
// out, and the PrepareForSleep signal.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
    Q_PROPERTY(qulonglong InhibitDelayMaxUSec READ inhibitDelayMaxUSec)

public:
    ~FakeLogind() override;

    // "what|who|why|mode" of each lock asked for.
    QStringList inhibitions;
    // How long logind lets a delay lock hold up a sleep.
    qulonglong delayMaxUSec = 5'000'000;
    qulonglong inhibitDelayMaxUSec() const { return delayMaxUSec; }
    // Locks whose holder has not closed its end yet; with `what`, only the
    // locks of that kind ("idle", "sleep").
    int openLocks(const QString& what = {}) const;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode);

signals:
    void PrepareForSleep(bool start);

private:
    QList<int> m_readEnds;
    QStringList m_whats;  // beside m_readEnds
};

// UPower's daemon: whether the machine runs on battery.
class FakeUPower : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower")
    Q_PROPERTY(bool OnBattery READ onBattery)

public:
    bool battery = true;
    bool onBattery() const { return battery; }
};

// UPower's display device: the battery's charge in percent.
class FakeUPowerDevice : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower.Device")
    Q_PROPERTY(double Percentage READ percentage)

public:
    double charge = 17.0;
    double percentage() const { return charge; }
};

// The desktop's notification service as far as notices use it.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList shown;  // "title | body"

public slots:
    uint Notify(const QString& appName, uint replacesID, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

// Registers the fakes under the services' names on a connection of their
// own to the session bus, and takes them away again at the end. Tests hand
// QDBusConnection::sessionBus() to the code as its system or session bus.
class FakeDesktopServices {
public:
    enum Service { logind = 1, upower = 2, notifications = 4 };

    explicit FakeDesktopServices(int services = logind | upower | notifications);
    ~FakeDesktopServices();
    FakeDesktopServices(const FakeDesktopServices&) = delete;
    FakeDesktopServices& operator=(const FakeDesktopServices&) = delete;

    // False when the tests run outside a D-Bus session or a name is taken.
    bool isReady() const { return m_ready; }
    // The bus the code under test talks on.
    static QDBusConnection clientBus() { return QDBusConnection::sessionBus(); }
    // True once the notification service has answered a call made after
    // everything the code sent it on clientBus(): the bus keeps one
    // sender's calls in order, so each notice sent before has been shown.
    static bool noticesDelivered();

    FakeLogind login;
    FakeUPower power;
    FakeUPowerDevice powerDevice;
    FakeNotifications notices;

private:
    QString m_connectionName;
    QStringList m_names;
    QStringList m_paths;
    bool m_ready = false;
};
