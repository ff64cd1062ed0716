#include "settings/KeychainHelper.h"

#include "core/Crypto.h"
#include "core/SecretRedaction.h"
#include "core/Text.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QMap>
#include <QDeadlineTimer>
#include <QThread>

#include <qt6keychain/keychain.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace {

// The one thread that starts and finishes QtKeychain jobs. Its event loop
// also runs the libsecret callbacks. It is never stopped: a job stuck on a
// dead bus may hold it until the process ends, and stopping a thread at
// exit would then hang.
class KeychainThread {
public:
    static QObject* context()
    {
        static KeychainThread* const instance = new KeychainThread;  // lives until the process ends
        return &instance->m_context;
    }

private:
    KeychainThread()
    {
        m_thread.setObjectName(QStringLiteral("keychain"));
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }

    QThread m_thread;
    QObject m_context;
};

struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QByteArray data;
};

// Shared by the waiting caller and the job, which may outlive the wait.
struct PendingJob {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<JobOutcome> outcome;
};

using JobFactory = std::function<QKeychain::Job*(const QString& service)>;

// A job the keyring left unanswered past its caller's time limit (an
// unlock prompt nobody answers, a stuck bus). QtKeychain runs one job of
// the process at a time, so every later job would wait behind it: until
// it ends, later calls fail at once instead of each waiting its own limit.
struct UnansweredJob {
    std::mutex mutex;
    std::shared_ptr<PendingJob> job;
    std::chrono::milliseconds timeLimit{0};

    // The time limit the unanswered job ran out; nothing when none waits.
    std::optional<std::chrono::milliseconds> waiting()
    {
        std::lock_guard lock(mutex);
        if (!job)
            return std::nullopt;
        std::lock_guard jobLock(job->mutex);
        if (job->outcome) {
            job.reset();
            return std::nullopt;
        }
        return timeLimit;
    }
    void remember(std::shared_ptr<PendingJob> unanswered, std::chrono::milliseconds limit)
    {
        std::lock_guard lock(mutex);
        job = std::move(unanswered);
        timeLimit = limit;
    }

    static UnansweredJob& shared()
    {
        static UnansweredJob instance;
        return instance;
    }
};

QString seconds(std::chrono::milliseconds limit)
{
    return QString::number(double(limit.count()) / 1000.0);
}

JobOutcome runJob(const QString& service, const QString& account, std::chrono::milliseconds timeLimit,
                  const JobFactory& makeJob)
{
    if (const std::optional<std::chrono::milliseconds> earlier = UnansweredJob::shared().waiting()) {
        throw KeychainError(KeychainError::Code::timedOut,
                            QStringLiteral("The keyring is still busy with an earlier request that it did not "
                                           "answer within %1 seconds")
                                .arg(seconds(*earlier)));
    }
    auto pending = std::make_shared<PendingJob>();
    QMetaObject::invokeMethod(
        KeychainThread::context(),
        [pending, service, account, makeJob] {
            QKeychain::Job* job = makeJob(service);
            job->setKey(account);
            job->setAutoDelete(true);
            job->setInsecureFallback(false);  // never a plain-text file instead
            QObject::connect(job, &QKeychain::Job::finished, job, [pending](QKeychain::Job* finished) {
                JobOutcome outcome{finished->error(), finished->errorString(), {}};
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
                    outcome.data = read->binaryData();
                std::lock_guard lock(pending->mutex);
                pending->outcome = std::move(outcome);
                pending->done.notify_all();
            });
            job->start();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, timeLimit, [&] { return pending->outcome.has_value(); })) {
        lock.unlock();
        UnansweredJob::shared().remember(pending, timeLimit);
        throw KeychainError(KeychainError::Code::timedOut,
                            QStringLiteral("The keyring did not answer within %1 seconds").arg(seconds(timeLimit)));
    }
    return *pending->outcome;
}

[[noreturn]] void throwUnavailable(const JobOutcome& outcome)
{
    throw KeychainError(KeychainError::Code::unavailable,
                        QStringLiteral("The keyring is unavailable or locked (%1)").arg(outcome.errorString));
}

} // namespace

const KeychainHelper& KeychainHelper::shared()
{
    static const KeychainHelper instance{QString::fromLatin1(kService)};
    return instance;
}

KeychainHelper::KeychainHelper(QString service, std::chrono::milliseconds timeLimit)
    : m_service(std::move(service)), m_timeLimit(timeLimit)
{
}

std::optional<QByteArray> KeychainHelper::fetch(const QString& account) const
{
    const JobOutcome outcome = runJob(m_service, account, m_timeLimit, [](const QString& service) {
        return new QKeychain::ReadPasswordJob(service);
    });
    if (outcome.error == QKeychain::EntryNotFound)
        return std::nullopt;
    if (outcome.error != QKeychain::NoError)
        throwUnavailable(outcome);
    // What the keyring holds is a secret wherever it shows up later: it is
    // remembered for redaction, in memory.
    SecretRedaction::rememberStoredSecret(outcome.data);
    return outcome.data;
}

void KeychainHelper::store(const QString& account, const QByteArray& data) const
{
    // A secret even when the keyring refuses it: the app keeps using it.
    SecretRedaction::rememberStoredSecret(data);
    // The Secret Service replaces an item with the same attributes in one
    // call, so there is no delete first.
    const JobOutcome outcome = runJob(m_service, account, m_timeLimit, [data](const QString& service) {
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setBinaryData(data);
        return job;
    });
    if (outcome.error != QKeychain::NoError)
        throwUnavailable(outcome);
}

void KeychainHelper::remove(const QString& account) const
{
    const JobOutcome outcome = runJob(m_service, account, m_timeLimit, [](const QString& service) {
        return new QKeychain::DeletePasswordJob(service);
    });
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        throwUnavailable(outcome);
}

std::optional<QString> KeychainHelper::fetchAPIKey(const QString& name) const
{
    const std::optional<QByteArray> data = fetch(apiKeyAccount(name));
    return data ? decodeUtf8Strictly(*data) : std::nullopt;
}

void KeychainHelper::storeAPIKey(const QString& secret, const QString& name) const
{
    store(apiKeyAccount(name), secret.toUtf8());
}

std::optional<QByteArray> KeychainHelper::read(const QString& account) const
{
    try {
        return fetch(account);
    } catch (const KeychainError&) {
        return std::nullopt;
    }
}

bool KeychainHelper::save(const QString& account, const QByteArray& data) const
{
    try {
        store(account, data);
        return true;
    } catch (const KeychainError&) {
        return false;
    }
}

bool KeychainHelper::delete_(const QString& account) const
{
    try {
        remove(account);
        return true;
    } catch (const KeychainError&) {
        return false;
    }
}

bool KeychainHelper::saveAPIKey(const QString& secret, const QString& name) const
{
    return save(apiKeyAccount(name), secret.toUtf8());
}

std::optional<QString> KeychainHelper::readAPIKey(const QString& name) const
{
    const std::optional<QByteArray> data = read(apiKeyAccount(name));
    return data ? decodeUtf8Strictly(*data) : std::nullopt;
}

namespace {

using Attributes = QMap<QString, QString>;

// The service's items as the Secret Service lists them: the accounts of
// those it holds unlocked, and how many more it holds locked. QtKeychain
// files each item under the attributes "server" (the service) and "user"
// (the account); attributes are read without unlocking anything. Each
// call waits at most until `deadline`.
struct StoredItems {
    QStringList unlocked;
    qsizetype locked = 0;
    bool cutShort = false;  // the deadline came before every item was listed
};

std::optional<StoredItems> storedItems(const QString& service, std::chrono::steady_clock::time_point deadline)
{
    static const int registered = [] {
        qDBusRegisterMetaType<Attributes>();
        return 0;
    }();
    Q_UNUSED(registered);
    const auto remaining = [deadline] {
        return int(std::max<qint64>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    const QString secrets = QStringLiteral("org.freedesktop.secrets");
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage search = QDBusMessage::createMethodCall(secrets, QStringLiteral("/org/freedesktop/secrets"),
                                                         QStringLiteral("org.freedesktop.Secret.Service"),
                                                         QStringLiteral("SearchItems"));
    search << QVariant::fromValue(Attributes{{QStringLiteral("server"), service}});
    const QDBusMessage found = bus.call(search, QDBus::Block, remaining());
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().isEmpty())
        return std::nullopt;
    StoredItems items;
    const QList<QDBusObjectPath> unlocked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0));
    if (found.arguments().size() > 1)
        items.locked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1)).size();
    for (const QDBusObjectPath& item : unlocked) {
        if (std::chrono::steady_clock::now() >= deadline) {
            items.cutShort = true;
            break;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(secrets, item.path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Attributes");
        const QDBusMessage reply = bus.call(get, QDBus::Block, remaining());
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            items.cutShort = true;
            continue;
        }
        const QDBusVariant value = qdbus_cast<QDBusVariant>(reply.arguments().at(0));
        const Attributes attributes = qdbus_cast<Attributes>(value.variant());
        if (attributes.value(QStringLiteral("server")) == service && attributes.contains(QStringLiteral("user")))
            items.unlocked.append(attributes.value(QStringLiteral("user")));
    }
    return items;
}

struct Sweep {
    std::optional<int> read;  // nothing when the Secret Service could not list the items
    QString shortfall;        // why not every item is known
};

Sweep sweepStoredSecrets(const KeychainHelper& keychain)
{
    // A keyring that left a request unanswered answers nothing now.
    if (UnansweredJob::shared().waiting())
        return {std::nullopt, QStringLiteral("the keyring is still busy with an earlier request")};
    // The whole sweep within one time limit: a keyring that answers slowly
    // holds what waits for it no longer than one unanswered call would.
    const auto deadline = std::chrono::steady_clock::now() + keychain.timeLimit();
    const std::optional<StoredItems> items = storedItems(keychain.service(), deadline);
    if (!items)
        return {std::nullopt, QStringLiteral("the keyring did not list its items")};
    int read = 0;
    qsizetype unread = 0;
    for (const QString& account : items->unlocked) {
        // fetch remembers what it reads; a time-out or a failure makes
        // later reads fail at once.
        if (std::chrono::steady_clock::now() < deadline && keychain.read(account))
            ++read;
        else
            ++unread;
    }
    QStringList shortfall;
    if (items->locked > 0)
        shortfall << QStringLiteral("%1 items are locked and are known once read").arg(items->locked);
    if (unread > 0 || items->cutShort)
        shortfall << QStringLiteral("some items did not answer in time");
    return {read, shortfall.join(QStringLiteral("; "))};
}

} // namespace

std::optional<int> KeychainHelper::rememberStoredSecrets() const
{
    return sweepStoredSecrets(*this).read;
}

void KeychainHelper::loadStoredSecrets() const
{
    SecretRedaction::beginLoadingKnownSecrets();
    // A thread of its own: the sweep blocks on the bus, and a pool's
    // threads may all be busy at start. It frees itself once it ends.
    QThread* sweeping = QThread::create([service = m_service, limit = m_timeLimit] {
        const KeychainHelper keychain(service, limit);
        const Sweep sweep = sweepStoredSecrets(keychain);
        SecretRedaction::knownSecretsLoaded(sweep.shortfall);
    });
    sweeping->setObjectName(QStringLiteral("keyring sweep"));
    QObject::connect(sweeping, &QThread::finished, sweeping, &QObject::deleteLater);
    // Ended before the process goes: its exit takes the bus connection
    // apart under a sweep still calling on it (an app that quits at once).
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, sweeping,
                         [sweeping, limit = m_timeLimit] { sweeping->wait(QDeadlineTimer(limit + std::chrono::seconds(2))); });
    }
    sweeping->start();
}

QString KeychainHelper::apiKeyAccount(const QString& name)
{
    return QStringLiteral("api_key_") + name;
}

namespace {

QByteArray keyAddressRecord(const QString& key, const QString& address)
{
    const QJsonObject record{{QStringLiteral("address"), address},
                             {QStringLiteral("keySHA256"), QString::fromLatin1(sha256(key.toUtf8()).toHex())}};
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

} // namespace

void KeychainHelper::storeAPIKeyAddress(const QString& name, const QString& key, const QString& address) const
{
    store(apiKeyAddressAccount(name), keyAddressRecord(key, address));
}

bool KeychainHelper::saveAPIKeyAddress(const QString& name, const QString& key, const QString& address) const
{
    return save(apiKeyAddressAccount(name), keyAddressRecord(key, address));
}

std::optional<QString> KeychainHelper::readAPIKeyAddress(const QString& name, const QString& key) const
{
    const std::optional<QByteArray> data = read(apiKeyAddressAccount(name));
    if (!data)
        return std::nullopt;
    const QJsonObject record = QJsonDocument::fromJson(*data).object();
    const QString address = record.value(QStringLiteral("address")).toString().trimmed();
    const QByteArray fingerprint = sha256(key.toUtf8()).toHex();
    if (address.isEmpty() || fingerprint.isEmpty()
        || record.value(QStringLiteral("keySHA256")).toString().toLatin1() != fingerprint)
        return std::nullopt;
    return address;
}

QString KeychainHelper::apiKeyAddressAccount(const QString& name)
{
    return QStringLiteral("api_address_") + name;
}
