#pragma once

#include <QDBusConnection>
#include <QString>

// Advertises the local server as "_tovimble._tcp" through Avahi over D-Bus
// while it runs; does nothing where Avahi does not run.
class AvahiAdvertiser {
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Avahi");
    static inline const QString kServiceType = QStringLiteral("_tovimble._tcp");

    explicit AvahiAdvertiser(QDBusConnection bus = QDBusConnection::systemBus()) : m_bus(std::move(bus)) {}
    ~AvahiAdvertiser() { withdraw(); }
    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

    // True when Avahi took the service.
    bool advertise(const QString& name, quint16 port);
    void withdraw();
    bool isAdvertising() const { return !m_group.isEmpty(); }
    // The host's mDNS name ("name.local") as Avahi gave it when advertising
    // began; empty when it gave none.
    const QString& hostName() const { return m_hostName; }

private:
    QDBusConnection m_bus;
    QString m_group;  // the entry group's object path
    QString m_hostName;
};
