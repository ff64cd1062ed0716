// What memories.md stores of a fact is its one line, and that line goes to
// the model with every later prompt: it is redacted as stored, after its
// lines are joined, and what only the lines' layout shows (a credential
// file's block) still goes.
#include "memory/UserProfileFileStore.h"

#include "core/SecretRedaction.h"
#include "storage/PrivacyRegistry.h"

#include "TestRegistry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Each data row runs one fact through a real store in a fresh temporary folder, then reads the
// file from disk, so the checks see the bytes written and not the store's own view of them.
class MemoryEntryRedactionTest : public QObject {
    Q_OBJECT

private slots:
    void aFactIsRedactedAsItIsStored_data()
    {
        QTest::addColumn<QString>("fact");
        QTest::addColumn<QString>("stored");
        // A fragment that must be nowhere in the file, spelled as it would read once the lines are
        // joined: "Plum tree" has a blank where the first fact has a line break.
        QTest::addColumn<QString>("secret");
        QTest::newRow("a remembered passphrase wrapped at its blank")
            << QStringLiteral("Signs in to the mail app with Plum\ntree & 7 owls! on the phone")
            << QStringLiteral("- Signs in to the mail app with [redacted] on the phone") << QStringLiteral("Plum tree");
        // The break and its indentation count as one blank, so "&\r\n    7" still matches the
        // remembered "& 7".
        QTest::newRow("wrapped with CRLF and indentation")
            << QStringLiteral("Mail app: Plum tree &\r\n    7 owls!")
            << QStringLiteral("- Mail app: [redacted]") << QStringLiteral("owls");
        QTest::newRow("a label that the join makes")
            << QStringLiteral("Keeps the OpenAI api\nkey: Zk9rQ2xpYmVy in the notes")
            << QStringLiteral("- Keeps the OpenAI api key: [redacted] in the notes") << QStringLiteral("Zk9rQ2xpYmVy");
        // Only the first word after the label goes here; "riverstone" stays.
        QTest::newRow("a label split in two by a break")
            << QStringLiteral("Its private\nkey: mintlamp riverstone")
            << QStringLiteral("- Its private key: [redacted] riverstone") << QStringLiteral("mintlamp");
        // All three words after "password" go, though they are not the remembered phrase: the
        // line's end marks where the value stops, and joining loses that.
        QTest::newRow("a credential file's block")
            << QStringLiteral("account work\nhost smtp.example.com\nuser me\npassword Plumtree seven owls")
            << QStringLiteral("- account work host smtp.example.com user me password [redacted]") << QStringLiteral("Plumtree");
    }
    void aFactIsRedactedAsItIsStored()
    {
        QFETCH(QString, fact);
        QFETCH(QString, stored);
        QFETCH(QString, secret);
        // Comes before the append, since redaction happens as the fact is stored.
        SecretRedaction::rememberSecret(QStringLiteral("Plum tree & 7 owls!"));
        QTemporaryDir folder;
        PrivacyRegistry privacy;
        UserProfileFileStore store(folder.path(), &privacy);
        store.bootstrap();
        store.append(fact, UserProfileSection::facts);
        QFile file(store.memoriesPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString memories = QString::fromUtf8(file.readAll());
        // The line breaks on both sides make the entry match as a whole line, with nothing left
        // over before or after it.
        QVERIFY2(memories.contains(u'\n' + stored + u'\n'), qPrintable(memories));
        QVERIFY2(!memories.contains(secret), qPrintable(memories));
    }
};

TOVIMBLE_TEST(MemoryEntryRedactionTest)
#include "MemoryEntryRedactionTest.moc"
