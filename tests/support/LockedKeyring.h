#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QString>

// Locks the test keyring's login collection (the Secret Service's default
// one, unlocked by scripts/test with "tovimble-test") for as long as it
// lives, as a person's locked desktop keyring is; unlock() opens it early.
// The Secret Service's own Unlock asks through a prompt that a headless
// session lacks, so unlocking goes through gnome-keyring's master-password
// call, on the same connection as the session it opens.
class LockedKeyring {
public:
    static inline const QString kPassword = QStringLiteral("tovimble-test");

    LockedKeyring() { m_locked = call(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
                                      {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection())})})
                          .type() == QDBusMessage::ReplyMessage; }
    ~LockedKeyring() { unlock(); }
    LockedKeyring(const LockedKeyring&) = delete;
    LockedKeyring& operator=(const LockedKeyring&) = delete;

    bool isLocked() const { return m_locked; }

    bool unlock()
    {
        if (!m_locked)
            return true;
        const QDBusMessage session = call(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"),
                                          {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        if (session.type() != QDBusMessage::ReplyMessage || session.arguments().size() < 2)
            return false;
        qDBusRegisterMetaType<Secret>();
        Secret secret;
        secret.session = session.arguments().at(1).value<QDBusObjectPath>();
        secret.value = kPassword.toUtf8();
        const QDBusMessage unlocked =
            call(QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                 QStringLiteral("UnlockWithMasterPassword"),
                 {QVariant::fromValue(QDBusObjectPath(collection())), QVariant::fromValue(secret)});
        m_locked = unlocked.type() != QDBusMessage::ReplyMessage;
        return !m_locked;
    }

    // The Secret Service's secret: (session, parameters, value, content type).
    struct Secret {
        QDBusObjectPath session;
        QByteArray parameters;
        QByteArray value;
        QString contentType = QStringLiteral("text/plain");

        friend QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret)
        {
            argument.beginStructure();
            argument << secret.session << secret.parameters << secret.value << secret.contentType;
            argument.endStructure();
            return argument;
        }
        friend const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret)
        {
            argument.beginStructure();
            argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
            argument.endStructure();
            return argument;
        }
    };

private:
    static QString collection() { return QStringLiteral("/org/freedesktop/secrets/collection/login"); }

    static QDBusMessage call(const QString& interface, const QString& method, const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                              QStringLiteral("/org/freedesktop/secrets"), interface,
                                                              method);
        message.setArguments(arguments);
        return QDBusConnection::sessionBus().call(message);
    }

    bool m_locked = false;
};

Q_DECLARE_METATYPE(LockedKeyring::Secret)
