/*
 * Takes the keyring's prompt calls over D-Bus and records them without answering. The constructor
 * moves the taker to its own thread and exports it on a separate bus connection. BeginPrompting
 * then adds the caller and its callback to a list, under the mutex that also guards the count and
 * the stop flag. closeAll() empties that list and sends PromptDone to each callback.
 */
#include "UnansweredKeyringPrompter.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace {

const QString kName = u"org.gnome.keyring.SystemPrompter"_s;
const QString kPath = u"/org/gnome/keyring/Prompter"_s;

} // namespace

QList<std::pair<QString, QDBusObjectPath>> KeyringPromptTaker::takeOpen()
{
    std::lock_guard lock(m_mutex);
    // Emptying the list here means a second closeAll() finds nothing to close again, and the D-Bus
    // calls run without the mutex.
    return std::exchange(m_open, {});
}

int KeyringPromptTaker::prompts() const
{
    std::lock_guard lock(m_mutex);
    return m_prompts;
}

bool KeyringPromptTaker::waitForPrompt()
{
    std::unique_lock lock(m_mutex);
    // The count never goes down, so after a first prompt this returns true at once, even if that
    // prompt has closed or waiting was stopped.
    m_prompted.wait(lock, [this] { return m_prompts > 0 || m_stopped; });
    return m_prompts > 0;
}

void KeyringPromptTaker::stopWaiting()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_prompted.notify_all();
}

void KeyringPromptTaker::BeginPrompting(const QDBusObjectPath& callback)
{
    // The keyring waits for the prompt to be ready; it never is.
    {
        std::lock_guard lock(m_mutex);
        ++m_prompts;
        m_open.append({message().service(), callback});
    }
    m_prompted.notify_all();
}

void KeyringPromptTaker::PerformPrompt(const QDBusObjectPath&, const QString&, const QVariantMap&, const QString&)
{
}

void KeyringPromptTaker::StopPrompting(const QDBusObjectPath& callback)
{
    std::lock_guard lock(m_mutex);
    m_open.removeIf([&](const std::pair<QString, QDBusObjectPath>& open) { return open.second == callback; });
}

UnansweredKeyringPrompter::UnansweredKeyringPrompter()
    : m_connectionName(u"unanswered-keyring-prompter-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces)),
      m_taker(std::make_unique<KeyringPromptTaker>())
{
    m_thread.setObjectName(u"keyring-prompter"_s);
    m_taker->moveToThread(&m_thread);
    m_thread.start();
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName);
    // The connection check comes first because interface() is null on a connection that failed.
    m_ready = bus.isConnected() && bus.registerObject(kPath, m_taker.get(), QDBusConnection::ExportAllSlots)
        && bus.interface()->registerService(kName, QDBusConnectionInterface::DontQueueService,
                                            QDBusConnectionInterface::DontAllowReplacement)
               .value()
            == QDBusConnectionInterface::ServiceRegistered;
}

UnansweredKeyringPrompter::~UnansweredKeyringPrompter()
{
    // Needs the connection, so it comes before the disconnect.
    closeAll();
    {
        QDBusConnection bus(m_connectionName);
        bus.unregisterObject(kPath);
        if (bus.isConnected())
            bus.interface()->unregisterService(kName);
    }
    QDBusConnection::disconnectFromBus(m_connectionName);
    // The thread must have ended before the members are destroyed.
    m_thread.quit();
    m_thread.wait();
}

void UnansweredKeyringPrompter::closeAll()
{
    QDBusConnection bus(m_connectionName);
    for (const auto& [caller, callback] : m_taker->takeOpen()) {
        // Blocks for up to five seconds per prompt.
        bus.call(QDBusMessage::createMethodCall(caller, callback.path(),
                                                u"org.gnome.keyring.internal.Prompter.Callback"_s, u"PromptDone"_s),
                 QDBus::Block, 5000);
    }
}
