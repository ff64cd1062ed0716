#include "settings/KeychainHelper.h"

#include "core/Crypto.h"
#include "core/SecretRedaction.h"
#include "core/Text.h"
#include "settings/StoredSecretsReading.h"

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
#include <QCoreApplication>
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
// also runs the libsecret callbacks. It ends with the application object:
// left running into the process's exit, it dispatched events while the
// libraries were torn down, and the process crashed now and then. A job
// stuck on a dead bus may hold it, so the end waits a bounded time.
class KeychainThread {
public:
    static QObject* context()
    {
        static KeychainThread* const instance = [] {
            auto* made = new KeychainThread;  // lives until the process ends
            s_instance = made;
            qAddPostRoutine(&KeychainThread::end);
            return made;
        }();
        return &instance->m_context;
    }

private:
    KeychainThread()
    {
        m_thread.setObjectName(QStringLiteral("keychain"));
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }

    static void end()
    {
        s_instance->m_thread.quit();
        if (!s_instance->m_thread.wait(QDeadlineTimer(2000)))
            qWarning("KeychainHelper: the keyring's thread did not end with the app");
    }

    static inline KeychainThread* s_instance = nullptr;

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

// An item's value straight from the Secret Service, when the keyring holds
// it unlocked; nothing while it is locked. For the time QtKeychain's one
// queue is held by a job whose prompt nobody answers: once the keyring is
// unlocked another way (the desktop, the login), that job would still hold
// every later one behind it for the rest of the run (the unlock shows as
// the Secret Service's CollectionChanged). The value comes over
// the person's own session bus, as every Secret Service client's does.
std::optional<JobOutcome> readUnlockedDirectly(const QString& service, const QString& account,
                                               std::chrono::milliseconds timeLimit)
{
    static const int registered = [] {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        return 0;
    }();
    Q_UNUSED(registered);
    const int timeout = int(timeLimit.count());
    const QString secrets = QStringLiteral("org.freedesktop.secrets");
    const QString root = QStringLiteral("/org/freedesktop/secrets");
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage search = QDBusMessage::createMethodCall(secrets, root, QStringLiteral("org.freedesktop.Secret.Service"),
                                                         QStringLiteral("SearchItems"));
    search << QVariant::fromValue(QMap<QString, QString>{{QStringLiteral("server"), service}, {QStringLiteral("user"), account}});
    const QDBusMessage found = bus.call(search, QDBus::Block, timeout);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() < 2)
        return std::nullopt;
    const QList<QDBusObjectPath> unlocked = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0));
    if (unlocked.isEmpty()) {
        if (qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1)).isEmpty())
            return JobOutcome{QKeychain::EntryNotFound, QStringLiteral("No such item"), {}};
        return std::nullopt;
    }
    QDBusMessage open = QDBusMessage::createMethodCall(secrets, root, QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("OpenSession"));
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = bus.call(open, QDBus::Block, timeout);
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2)
        return std::nullopt;
    const QDBusObjectPath session = qdbus_cast<QDBusObjectPath>(opened.arguments().at(1));
    QDBusMessage get = QDBusMessage::createMethodCall(secrets, unlocked.first().path(), QStringLiteral("org.freedesktop.Secret.Item"),
                                                      QStringLiteral("GetSecret"));
    get << QVariant::fromValue(session);
    const QDBusMessage answered = bus.call(get, QDBus::Block, timeout);
    bus.call(QDBusMessage::createMethodCall(secrets, session.path(), QStringLiteral("org.freedesktop.Secret.Session"),
                                            QStringLiteral("Close")),
             QDBus::NoBlock);
    if (answered.type() != QDBusMessage::ReplyMessage || answered.arguments().isEmpty())
        return std::nullopt;
    // (session, parameters, value, content type)
    const QDBusArgument secret = answered.arguments().at(0).value<QDBusArgument>();
    QDBusObjectPath secretSession;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
    secret.beginStructure();
    secret >> secretSession >> parameters >> value >> contentType;
    secret.endStructure();
    // QtKeychain keeps bytes that are no text as Base64, and says so in the
    // item's "type".
    QDBusMessage kind = QDBusMessage::createMethodCall(secrets, unlocked.first().path(),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    kind << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Attributes");
    const QDBusMessage attributes = bus.call(kind, QDBus::Block, timeout);
    if (attributes.type() != QDBusMessage::ReplyMessage || attributes.arguments().isEmpty())
        return std::nullopt;
    const QMap<QString, QString> named =
        qdbus_cast<QMap<QString, QString>>(qdbus_cast<QDBusVariant>(attributes.arguments().at(0)).variant());
    if (named.value(QStringLiteral("type")) == QLatin1String("base64"))
        value = QByteArray::fromBase64(value);
    return JobOutcome{QKeychain::NoError, {}, value};
}

JobOutcome runJob(const QString& service, const QString& account, std::chrono::milliseconds timeLimit,
                  const JobFactory& makeJob, bool isRead)
{
    if (StoredSecretsReading::quitting())
        throw KeychainError(KeychainError::Code::timedOut, QStringLiteral("The app is quitting"));
    if (const std::optional<std::chrono::milliseconds> earlier = UnansweredJob::shared().waiting()) {
        // Only from a Secret Service that has shown it answers (a stuck
        // bus would hold each read for its time limit again).
        if (isRead && StoredSecretsReading::keyringChangeSeen()) {
            if (std::optional<JobOutcome> direct = readUnlockedDirectly(service, account, timeLimit)) {
                if (direct->error == QKeychain::NoError) {
                    SecretRedaction::rememberStoredSecret(direct->data);
                    if (!StoredSecretsReading::onReadingThread())
                        StoredSecretsReading::shared().keyringAnswered(service, account, true);
                }
                return *direct;
            }
        }
        throw KeychainError(KeychainError::Code::timedOut,
                            QStringLiteral("The keyring is still busy with an earlier request that it did not "
                                           "answer within %1 seconds")
                                .arg(seconds(*earlier)));
    }
    auto pending = std::make_shared<PendingJob>();
    const bool fromReading = StoredSecretsReading::onReadingThread();
    QMetaObject::invokeMethod(
        KeychainThread::context(),
        [pending, service, account, makeJob, fromReading] {
            QKeychain::Job* job = makeJob(service);
            job->setKey(account);
            job->setAutoDelete(true);
            job->setInsecureFallback(false);  // never a plain-text file instead
            QObject::connect(job, &QKeychain::Job::finished, job, [pending, service, account, fromReading](QKeychain::Job* finished) {
                JobOutcome outcome{finished->error(), finished->errorString(), {}};
                auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished);
                if (read)
                    outcome.data = read->binaryData();
                if (outcome.error == QKeychain::NoError) {
                    // What the keyring holds is a secret wherever it shows
                    // up later: remembered for redaction before anyone has
                    // it, even an answer that came after its caller gave up.
                    if (read)
                        SecretRedaction::rememberStoredSecret(outcome.data);
                    // A keyring that answers after a reading fell short
                    // (unlocked since) is read again first.
                    if (!fromReading)
                        StoredSecretsReading::shared().keyringAnswered(service, account, read != nullptr);
                }
                std::lock_guard lock(pending->mutex);
                pending->outcome = std::move(outcome);
                pending->done.notify_all();
            });
            job->start();
        },
        Qt::QueuedConnection);

    // In short steps: a quit, which may begin from a signal handler, ends
    // the wait at once rather than waiting out a prompt.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    std::unique_lock lock(pending->mutex);
    while (!pending->outcome) {
        const auto now = std::chrono::steady_clock::now();
        const bool quitting = StoredSecretsReading::quitting();
        if (now >= deadline || quitting) {
            lock.unlock();
            UnansweredJob::shared().remember(pending, timeLimit);
            throw KeychainError(KeychainError::Code::timedOut,
                                quitting ? QStringLiteral("The app is quitting")
                                         : QStringLiteral("The keyring did not answer within %1 seconds").arg(seconds(timeLimit)));
        }
        pending->done.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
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
    const JobOutcome outcome = runJob(
        m_service, account, m_timeLimit, [](const QString& service) { return new QKeychain::ReadPasswordJob(service); },
        true);
    if (outcome.error == QKeychain::EntryNotFound)
        return std::nullopt;
    if (outcome.error != QKeychain::NoError)
        throwUnavailable(outcome);
    // Remembered for redaction already, as the job ended.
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
    }, false);
    if (outcome.error != QKeychain::NoError)
        throwUnavailable(outcome);
}

void KeychainHelper::remove(const QString& account) const
{
    const JobOutcome outcome = runJob(
        m_service, account, m_timeLimit, [](const QString& service) { return new QKeychain::DeletePasswordJob(service); },
        false);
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

using Sweep = KeychainHelper::StoredSecrets;

Sweep sweepStoredSecrets(const KeychainHelper& keychain)
{
    // A keyring that left a request unanswered still answers for the items
    // it holds unlocked (fetch reads those straight from it).
    // The whole sweep within one time limit: a keyring that answers slowly
    // holds what waits for it no longer than one unanswered call would.
    const auto deadline = std::chrono::steady_clock::now() + keychain.timeLimit();
    const std::optional<StoredItems> items = storedItems(keychain.service(), deadline);
    if (!items)
        return {std::nullopt, QStringLiteral("the keyring did not list its items"), {}};
    int read = 0;
    qsizetype unread = 0;
    QStringList accounts;
    for (const QString& account : items->unlocked) {
        // fetch remembers what it reads; a time-out or a failure makes
        // later reads fail at once, and so does a quit.
        if (std::chrono::steady_clock::now() < deadline && !StoredSecretsReading::quitting() && keychain.read(account)) {
            ++read;
            accounts.append(account);
        } else {
            ++unread;
        }
    }
    QStringList shortfall;
    if (items->locked > 0)
        shortfall << QStringLiteral("%1 items are locked and are known once read").arg(items->locked);
    if (unread > 0 || items->cutShort)
        shortfall << QStringLiteral("some items did not answer in time");
    return {read, shortfall.join(QStringLiteral("; ")), accounts};
}

} // namespace

std::optional<int> KeychainHelper::rememberStoredSecrets() const
{
    return sweepStoredSecrets(*this).read;
}

KeychainHelper::StoredSecrets KeychainHelper::readStoredSecrets() const
{
    return sweepStoredSecrets(*this);
}

void KeychainHelper::loadStoredSecrets() const
{
    StoredSecretsReading::shared().start(m_service, m_timeLimit);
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
