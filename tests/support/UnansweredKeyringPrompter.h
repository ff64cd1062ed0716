#pragma once

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

// The prompter's D-Bus object, on a thread of its own: the keyring asks it
// while the code under test waits for the keyring on the main thread.
class KeyringPromptTaker : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.keyring.internal.Prompter")

public:
    // The keyring's connection and its callback object, per open prompt.
    QList<std::pair<QString, QDBusObjectPath>> takeOpen();
    int prompts() const;
    bool waitForPrompt();
    void stopWaiting();

public slots:
    void BeginPrompting(const QDBusObjectPath& callback);
    void PerformPrompt(const QDBusObjectPath& callback, const QString& type, const QVariantMap& properties,
                       const QString& exchange);
    void StopPrompting(const QDBusObjectPath& callback);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_prompted;
    QList<std::pair<QString, QDBusObjectPath>> m_open;
    int m_prompts = 0;
    bool m_stopped = false;
};

// The desktop's keyring prompter (gcr's, which gnome-keyring asks to show
// its unlock prompt) as a person who leaves the prompt open: each prompt
// it is asked for stays unanswered until closeAll() closes them, as a
// person dismissing them would. Registered under the prompter's real name
// on a connection of its own to the test session's bus while it lives;
// gone, it closes what is still open.
class UnansweredKeyringPrompter {
public:
    UnansweredKeyringPrompter();
    ~UnansweredKeyringPrompter();
    UnansweredKeyringPrompter(const UnansweredKeyringPrompter&) = delete;
    UnansweredKeyringPrompter& operator=(const UnansweredKeyringPrompter&) = delete;

    // False outside a D-Bus session, or when the name is taken.
    bool isReady() const { return m_ready; }
    // How many prompts the keyring asked for so far.
    int prompts() const { return m_taker->prompts(); }
    // For a thread beside the one the keyring's caller blocks: waits until
    // the keyring asked for a prompt (true) or stopWaiting() was called.
    bool waitForPrompt() { return m_taker->waitForPrompt(); }
    void stopWaiting() { m_taker->stopWaiting(); }
    // Closes every prompt still open, unanswered.
    void closeAll();

private:
    QString m_connectionName;
    QThread m_thread;
    std::unique_ptr<KeyringPromptTaker> m_taker;
    bool m_ready = false;
};
