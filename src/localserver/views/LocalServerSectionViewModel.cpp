/*
 * Feeds one settings section from three places: the stored settings, the local server and the
 * pairing manager. Each getter asks its source afresh, and the sources' signals are funnelled into
 * the single changed(), after which QML reads the properties again. The two switches write the
 * store first and then go through restart(), which reads the store back, so the order of those two
 * steps matters. The one value held here is the text of the last failed start, which restart()
 * clears or sets. Server and pairing manager are guarded pointers, so the getters fall back to
 * empty or false values once either is gone.
 */
#include "localserver/views/LocalServerSectionViewModel.h"

#include "core/Logging.h"
#include "core/UuidText.h"
#include "localserver/DevicePairingManager.h"
#include "localserver/LocalServer.h"
#include "settings/TovimbleSettingsStore.h"

#include <QDateTime>
#include <QLocale>
#include <QVariantMap>

namespace {

QString lastSeenText(const QDateTime& when)
{
    // Whole units, rounded down: 59 seconds is "just now", 3599 gives "59 min ago", 7200 gives "2
    // hr ago". A time slightly in the future yields a negative count and also reads "just now".
    const qint64 seconds = when.secsTo(QDateTime::currentDateTimeUtc());
    if (seconds < 60)
        return QStringLiteral("just now");
    if (seconds < 3600)
        return QStringLiteral("%1 min ago").arg(seconds / 60);
    if (seconds < 86400)
        return QStringLiteral("%1 hr ago").arg(seconds / 3600);
    return QStringLiteral("%1 days ago").arg(seconds / 86400);
}

// The minute from which it is so, as a clock shows it.
QString clockText(const QDateTime& when)
{
    QDateTime local = when.toLocalTime();
    const QTime time = local.time();
    // Rounds up, since the lockout still holds during the minute it ends in: 14:05:20.300 plus 40
    // s is 14:06:00.300, less 300 ms is 14:06. A time exactly on the minute stays as it is.
    if (time.second() != 0 || time.msec() != 0)
        local = local.addSecs(60 - time.second()).addMSecs(-time.msec());
    return QLocale::system().toString(local.time(), QLocale::ShortFormat);
}

} // namespace

LocalServerSectionViewModel::LocalServerSectionViewModel(LocalServer& server, DevicePairingManager& pairing,
                                                         TovimbleSettingsStore& store, QObject* parent)
    : QObject(parent), m_server(&server), m_pairing(&pairing), m_store(store)
{
    // The store is kept as a plain reference, unlike the other two, so it must outlive this
    // object.
    connect(&server, &LocalServer::stateChanged, this, &LocalServerSectionViewModel::changed);
    connect(&pairing, &DevicePairingManager::currentPINChanged, this, &LocalServerSectionViewModel::changed);
    connect(&pairing, &DevicePairingManager::pairedDevicesChanged, this, &LocalServerSectionViewModel::changed);
    connect(&server, &LocalServer::pairingLockoutsChanged, this, &LocalServerSectionViewModel::changed);
    connect(&store, &TovimbleSettingsStore::settingsChanged, this, &LocalServerSectionViewModel::changed);
}

bool LocalServerSectionViewModel::enabled() const
{
    return m_store.settings().localServerEnabled;
}

void LocalServerSectionViewModel::setEnabled(bool enabled)
{
    // Setting the same value again must not restart a running server.
    if (enabled == this->enabled())
        return;
    m_store.editSettings([enabled](TovimbleSettings& settings) { settings.localServerEnabled = enabled; });
    restart();
}

bool LocalServerSectionViewModel::allowsNetwork() const
{
    return m_store.settings().localServerAllowsNetwork;
}

void LocalServerSectionViewModel::setAllowsNetwork(bool allows)
{
    if (allows == allowsNetwork())
        return;
    m_store.editSettings([allows](TovimbleSettings& settings) { settings.localServerAllowsNetwork = allows; });
    // A server that is switched off needs no restart; the next start reads the new value from the
    // store.
    if (enabled())
        restart();
}

void LocalServerSectionViewModel::restart()
{
    if (!m_server)
        return;
    // Stopping comes first in both cases: it is all that switching off needs, and switching on or
    // changing the network setting needs a fresh start with the current values.
    m_server->stop();
    m_startError.clear();
    const TovimbleSettings& settings = m_store.settings();
    if (settings.localServerEnabled) {
        try {
            m_server->start(settings.localServerPort, settings.localServerAllowsNetwork);
        } catch (const std::exception& error) {
            // The switch follows the setting; the reason is shown beside it.
            m_startError = QString::fromUtf8(error.what());
            qCWarning(lcAssistant).noquote() << "LocalServer: could not start:" << m_startError;
        }
    }
    // m_startError has no signal of its own, so this is what makes QML read it again, after
    // success and failure alike.
    emit changed();
}

bool LocalServerSectionViewModel::isRunning() const
{
    return m_server && m_server->isRunning();
}

QString LocalServerSectionViewModel::serverURL() const
{
    return m_server ? m_server->serverURL() : QString();
}

QString LocalServerSectionViewModel::currentPIN() const
{
    return m_pairing ? m_pairing->currentPIN() : QString();
}

bool LocalServerSectionViewModel::pairingPaused() const
{
    return m_pairing && m_pairing->isPairingPaused();
}

QString LocalServerSectionViewModel::certFingerprint() const
{
    return m_server ? m_server->certFingerprint() : QString();
}

QVariantList LocalServerSectionViewModel::devices() const
{
    QVariantList list;
    if (!m_pairing)
        return list;
    for (const PairedDevice& device : m_pairing->pairedDevices()) {
        // The id travels to QML as text and comes back through unpair(), which parses it.
        list.append(QVariantMap{{QStringLiteral("id"), uuidText(device.id)},
                                {QStringLiteral("name"), device.name},
                                {QStringLiteral("lastSeen"), lastSeenText(device.lastSeen)}});
    }
    return list;
}

QVariantList LocalServerSectionViewModel::lockouts() const
{
    QVariantList list;
    if (!m_server)
        return list;
    for (const LocalServer::PairingLockout& lockout : m_server->pairingLockouts(kLockoutsShown)) {
        list.append(QVariantMap{{QStringLiteral("address"), lockout.address},
                                {QStringLiteral("until"), clockText(lockout.until)}});
    }
    return list;
}

int LocalServerSectionViewModel::moreLockouts() const
{
    int total = 0;
    // A limit of 0 asks for no entries, just the total.
    if (m_server)
        m_server->pairingLockouts(0, &total);
    // With 5 lockouts and 3 shown this is 2; with 2 lockouts the difference of -1 becomes 0.
    return std::max(total - kLockoutsShown, 0);
}

void LocalServerSectionViewModel::renewPIN()
{
    if (m_pairing)
        m_pairing->regeneratePIN();
}

void LocalServerSectionViewModel::unpair(const QString& id)
{
    // Text that is not a UUID is ignored. The list is not touched here; it refreshes when the
    // pairing manager signals pairedDevicesChanged.
    if (const std::optional<QUuid> uuid = parseUuid(id); uuid && m_pairing)
        m_pairing->unpair(*uuid);
}
