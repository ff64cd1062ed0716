/*
 * Asks the Avahi daemon, over blocking D-Bus calls, to announce one service and keeps the object
 * path of the entry group that holds it. advertise() makes the group, adds the service and commits
 * it; withdraw() frees it. The path is set only after the commit went through, so a non-empty path
 * stands for an announced service.
 */
#include "localserver/AvahiAdvertiser.h"

#include "core/Logging.h"

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QList>

namespace {

constexpr int kAvahiCallTimeoutMs = 2000;
constexpr int kAnyInterface = -1;   // AVAHI_IF_UNSPEC
constexpr int kAnyProtocol = -1;    // AVAHI_PROTO_UNSPEC

} // namespace

bool AvahiAdvertiser::advertise(const QString& name, quint16 port)
{
    // m_group holds a single path: overwriting it would leave the earlier group with nothing left
    // to free it by.
    withdraw();
    // The TXT record's type, "aay".
    qDBusRegisterMetaType<QList<QByteArray>>();
    if (!m_bus.isConnected() || !m_bus.interface()
        || !m_bus.interface()->isServiceRegistered(kService).value())
        return false;
    QDBusInterface server(kService, QStringLiteral("/"), QStringLiteral("org.freedesktop.Avahi.Server"), m_bus);
    server.setTimeout(kAvahiCallTimeoutMs);
    const QDBusReply<QDBusObjectPath> group = server.call(QStringLiteral("EntryGroupNew"));
    if (!group.isValid()) {
        qCWarning(lcAssistant).noquote() << "LocalServer: Avahi refused an entry group:" << group.error().message();
        return false;
    }
    QDBusInterface entries(kService, group.value().path(), QStringLiteral("org.freedesktop.Avahi.EntryGroup"), m_bus);
    entries.setTimeout(kAvahiCallTimeoutMs);
    const QDBusMessage added =
        entries.call(QStringLiteral("AddService"), kAnyInterface, kAnyProtocol, 0u, name, kServiceType, QString(),
                     QString(), QVariant::fromValue(port), QVariant::fromValue(QList<QByteArray>()));
    // A failed AddService is passed on as the result, so Commit is not sent and the one check
    // below handles both failures.
    const QDBusMessage committed = added.type() == QDBusMessage::ErrorMessage
                                       ? added
                                       : entries.call(QStringLiteral("Commit"));
    if (committed.type() == QDBusMessage::ErrorMessage) {
        qCWarning(lcAssistant).noquote() << "LocalServer: Avahi did not take the service:" << committed.errorMessage();
        // m_group is still empty here, so withdraw() would not free this group later.
        entries.call(QStringLiteral("Free"));
        return false;
    }
    m_group = group.value().path();
    const QDBusReply<QString> hostName = server.call(QStringLiteral("GetHostNameFqdn"));
    m_hostName = hostName.isValid() ? hostName.value() : QString();
    return true;
}

void AvahiAdvertiser::withdraw()
{
    if (m_group.isEmpty())
        return;
    QDBusInterface entries(kService, m_group, QStringLiteral("org.freedesktop.Avahi.EntryGroup"), m_bus);
    entries.setTimeout(kAvahiCallTimeoutMs);
    // The reply is not looked at: the path is forgotten even when Avahi has gone away.
    entries.call(QStringLiteral("Free"));
    m_group.clear();
    m_hostName.clear();
}
