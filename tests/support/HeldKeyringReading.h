#pragma once

#include "core/SecretRedaction.h"
#include "settings/KeychainHelper.h"

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QTest>
#include <QUuid>

// A start whose reading of the keyring has not ended yet: `secret` is an
// item of a keyring service of its own (the test session's real keyring),
// left there by another process as by an earlier run (so this process
// does not know it yet), and the redaction waits for the reading
// (SecretRedaction's gate is closed). finish() reads the service's items
// as the start does and opens the gate; the end of the scope does it too,
// so no later test waits.
class HeldKeyringReading {
public:
    explicit HeldKeyringReading(const QString& secret)
        : m_keychain(QStringLiteral("com.tovimble.app.test.held.") + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        QProcess writer;
        writer.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tovimble_keyring_writer"),
                     {m_keychain.service(), QStringLiteral("held_item"), secret});
        m_saved = writer.waitForFinished(60000) && writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0
                  && !SecretRedaction::rememberedSecrets().contains(secret);
        if (!m_saved)
            qWarning().noquote() << "HeldKeyringReading: the item was not left in the keyring:" << writer.exitCode()
                                 << writer.readAllStandardError();
        // A reading begun earlier (an app an earlier test built) would end
        // this one with its own: the gate is this one's only once it ended.
        if (const std::optional<QFuture<void>> earlier = SecretRedaction::knownSecretsPending()) {
            if (!QTest::qWaitFor([&] { return earlier->isFinished(); }, 120000))
                qWarning("HeldKeyringReading: an earlier reading of the keyring did not end");
        }
        SecretRedaction::beginLoadingKnownSecrets();
    }
    ~HeldKeyringReading() { finish(); }
    HeldKeyringReading(const HeldKeyringReading&) = delete;
    HeldKeyringReading& operator=(const HeldKeyringReading&) = delete;

    // Whether the item went into the keyring.
    bool saved() const { return m_saved; }

    // The reading's end: what it read is known, whatever waited goes on.
    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        const std::optional<int> read = m_keychain.rememberStoredSecrets();
        SecretRedaction::knownSecretsLoaded(read ? QString() : QStringLiteral("the test keyring did not list its items"));
        m_keychain.delete_(QStringLiteral("held_item"));
    }

private:
    KeychainHelper m_keychain;
    bool m_saved = false;
    bool m_finished = false;
};
