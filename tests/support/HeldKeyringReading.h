#pragma once

#include "core/SecretRedaction.h"
#include "settings/KeychainHelper.h"

#include "KeyringItemOfAnEarlierRun.h"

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
        : m_item(QStringLiteral("com.tovimble.app.test.held.") + QUuid::createUuid().toString(QUuid::WithoutBraces), secret,
                 QStringLiteral("held_item"))
    {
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
    bool saved() const { return m_item.saved; }

    // The reading's end: what it read is known, whatever waited goes on.
    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        const std::optional<int> read = m_item.keychain.rememberStoredSecrets();
        SecretRedaction::knownSecretsLoaded(read ? QString() : QStringLiteral("the test keyring did not list its items"));
        m_item.keychain.delete_(m_item.account);
    }

private:
    KeyringItemOfAnEarlierRun m_item;
    bool m_finished = false;
};
