#include "settings/StoredSecretsReading.h"

#include "core/SecretRedaction.h"
#include "platform/QuitDeadline.h"
#include "settings/KeychainHelper.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <atomic>
#include <thread>

namespace {

std::atomic<bool> g_secretsReadingQuits{false};
std::atomic<bool> g_keyringChangeSeen{false};
thread_local bool t_onSecretsReadingThread = false;

} // namespace

StoredSecretsReading& StoredSecretsReading::shared()
{
    static StoredSecretsReading* const instance = new StoredSecretsReading;  // lives until the process ends
    return *instance;
}

void StoredSecretsReading::start(const QString& service, std::chrono::milliseconds timeLimit)
{
    bool watch = false;
    {
        std::unique_lock lock(m_mutex);
        m_service = service;
        m_timeLimit = timeLimit;
        m_read.clear();
        m_short = false;
        watch = !std::exchange(m_watching, true);
        SecretRedaction::beginLoadingKnownSecrets();
        if (m_reading)
            m_again = true;
        else
            runLocked(true);
    }
    if (!watch)
        return;
    // The Secret Service says so when a collection is unlocked (or locked,
    // or changed): a reading that fell short reads again then.
    QDBusConnection::sessionBus().connect(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                          QStringLiteral("org.freedesktop.Secret.Service"),
                                          QStringLiteral("CollectionChanged"), this,
                                          SLOT(collectionChanged(QDBusObjectPath)));
    // Its exit takes the bus connection apart under a reading still calling
    // on it (an app that quits at once): the quit waits for that call, not
    // for the keyring's answers.
    if (QCoreApplication* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, this, [this] { quit(); }, Qt::DirectConnection);
}

void StoredSecretsReading::keyringAnswered(const QString& service, const QString& account, bool isRead)
{
    if (t_onSecretsReadingThread)
        return;
    std::lock_guard lock(m_mutex);
    if (service != m_service || m_service.isEmpty())
        return;
    if (m_reading) {
        m_answered.insert(isRead ? account : QString());
        return;
    }
    if (!m_short || (isRead && m_read.contains(account)))
        return;
    readAgainLocked();
}

bool StoredSecretsReading::fellShort() const
{
    std::lock_guard lock(m_mutex);
    return m_short;
}

void StoredSecretsReading::collectionChanged(const QDBusObjectPath&)
{
    g_keyringChangeSeen.store(true);
    std::lock_guard lock(m_mutex);
    if (m_reading)
        m_answered.insert(QString());
    else if (m_short)
        readAgainLocked();
}

void StoredSecretsReading::readAgainLocked()
{
    if (quitting())
        return;
    // Closed before the answer that set it off goes on: the gate is this
    // reading's only when it closed it (a test's held reading stays its own).
    const bool began = !SecretRedaction::knownSecretsPending();
    SecretRedaction::beginLoadingKnownSecrets();
    runLocked(began);
}

void StoredSecretsReading::runLocked(bool endsTheGate)
{
    m_reading = true;
    m_answered.clear();
    std::thread([this, service = m_service, limit = m_timeLimit, endsTheGate] {
        t_onSecretsReadingThread = true;
        bool unlocked = false;
        for (;;) {
            const KeychainHelper keychain(service, limit);
            const KeychainHelper::StoredSecrets read = keychain.readStoredSecrets();
            std::unique_lock lock(m_mutex);
            const QSet<QString> accounts(read.accounts.begin(), read.accounts.end());
            // An item answered meanwhile that this reading did not read
            // (it listed it locked): once more.
            bool again = std::exchange(m_again, false);
            if (!read.shortfall.isEmpty()) {
                for (const QString& answered : std::as_const(m_answered))
                    again = again || answered.isEmpty() || !accounts.contains(answered);
            }
            m_answered.clear();
            if (service == m_service) {
                unlocked = unlocked || (m_short && read.shortfall.isEmpty());
                m_read = accounts;
                m_short = !read.shortfall.isEmpty();
            }
            if (again && !quitting())
                continue;
            m_reading = false;
            // Under the lock: a reading asked for from here on closes the
            // gate after this one opened it.
            if (endsTheGate)
                SecretRedaction::knownSecretsLoaded(read.shortfall);
            m_idle.notify_all();
            const bool readable = unlocked && !m_short;
            lock.unlock();
            if (readable)
                emit keyringUnlocked();
            return;
        }
    }).detach();
}

void StoredSecretsReading::quit()
{
    g_secretsReadingQuits.store(true);
    std::unique_lock lock(m_mutex);
    // A reading stops at its next step (KeychainHelper gives up its waits
    // at once); what it has on the bus answers without any prompt.
    m_idle.wait_for(lock, m_timeLimit + std::chrono::seconds(2), [this] { return !m_reading; });
}

bool StoredSecretsReading::quitting()
{
    return g_secretsReadingQuits.load() || QuitDeadline::begun();
}

bool StoredSecretsReading::onReadingThread()
{
    return t_onSecretsReadingThread;
}

bool StoredSecretsReading::keyringChangeSeen()
{
    return g_keyringChangeSeen.load();
}
