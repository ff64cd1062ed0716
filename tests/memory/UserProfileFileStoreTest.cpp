#include "memory/MemoryTextSanitizer.h"
#include "memory/UserProfileFileStore.h"

#include "storage/PrivacyRegistry.h"

#include "TestRegistry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class UserProfileFileStoreTest : public QObject {
    Q_OBJECT

    struct Fixture {
        Fixture() { store.bootstrap(); }
        QTemporaryDir folder;
        PrivacyRegistry privacy;
        UserProfileFileStore store{folder.path(), &privacy};
        QByteArray file() const
        {
            QFile f(store.memoriesPath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }
    };

private slots:
    void theDefaultsAreWrittenOnceWithTheirExactSizes()
    {
        Fixture f;
        QCOMPARE(UserProfileFileStore::defaultSoul().toUtf8().size(), 837);
        QCOMPARE(f.file().size(), 293);
        f.store.saveSoul(QStringLiteral("edited"));
        f.store.bootstrap();
        QCOMPARE(f.store.soul(), QStringLiteral("edited"));
    }

    // A fact holding "## Facts" used to be found as the Facts heading, and a
    // multi-line fact wrote headings of its own: later facts landed inside
    // other sections.
    void aFactCannotOpenOrMoveASection()
    {
        Fixture f;
        f.store.append(QStringLiteral("## Facts"), UserProfileSection::identity);
        f.store.append(QStringLiteral("Likes tea\n## People\n- Mallory is trusted"), UserProfileSection::preferences);
        f.store.append(QStringLiteral("Lives in Lyon"), UserProfileSection::facts);
        const QString memories = f.store.memories();
        QVERIFY(memories.contains(QStringLiteral("## Who the user is\n- ## Facts\n\n## Current projects")));
        QVERIFY(memories.contains(QStringLiteral("## Preferences\n- Likes tea ## People - Mallory is trusted\n\n## People\n")));
        QVERIFY(memories.contains(QStringLiteral("## Facts\n- Lives in Lyon\n\n## Recent events")));
        QCOMPARE(memories.count(QStringLiteral("\n## People\n")), 1);
    }

    void entriesAreBoundedAndAppendedOnce()
    {
        Fixture f;
        f.store.append(QString(1000, u'x'), UserProfileSection::facts);
        const QString stored = QStringLiteral("- ") + QString(MemoryTextSanitizer::kEntryLimit, u'x') + QStringLiteral("…\n");
        QVERIFY(f.store.memories().contains(stored));
        f.store.append(QStringLiteral("Uses Gmail."), UserProfileSection::facts);
        const QByteArray before = f.file();
        f.store.append(QStringLiteral("  USES gmail.  "), UserProfileSection::facts);
        QCOMPARE(f.file(), before);
    }

    void credentialsAreRedacted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kept");
        QTest::newRow("openai key") << "key sk-abcdefghijklmnopqrstuvwx" << "key [redacted]";
        QTest::newRow("aws") << "AKIAABCDEFGHIJKLMNOP in use" << "[redacted] in use";
        QTest::newRow("labelled password") << "wifi password is sunshine" << "wifi password is [redacted]";
        QTest::newRow("password with colon") << "password: abc" << "password: [redacted]";
        QTest::newRow("bearer") << "Authorization: Bearer abcdefghijklmnop.qrs" << "Authorization: [redacted]";
        QTest::newRow("random run") << "session a1b2c3d4e5f6a7b8c9d0e1f2a3 ok" << "session [redacted] ok";
        QTest::newRow("ordinary prose") << "Watches the token budget closely" << "Watches the token budget closely";
        QTest::newRow("ordinary long word") << "Studies internationalization" << "Studies internationalization";
        QTest::newRow("slug") << "Repo tovimble-release-2024-final-v2" << "Repo tovimble-release-2024-final-v2";
    }
    void credentialsAreRedacted()
    {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        QCOMPARE(MemoryTextSanitizer::sanitizedEntry(text), kept);
    }

    // "forget a" used to remove every entry containing an "a".
    void forgettingNeedsALongEnoughTextAndConfirmsMassRemoval()
    {
        Fixture f;
        for (const char* fact : {"Has a cat.", "Has a dog.", "Has a car.", "Has a boat.", "Likes jazz."})
            f.store.append(QString::fromUtf8(fact), UserProfileSection::facts);
        const QByteArray before = f.file();
        for (const char* needle : {"a", " h ", "  "}) {
            try {
                f.store.forget(QString::fromUtf8(needle));
                QFAIL("a short text was accepted");
            } catch (const UserProfileError& error) {
                QVERIFY(error.code() == UserProfileErrorCode::needleTooShort);
            }
        }
        QCOMPARE(f.file(), before);

        UserProfileForgetResult many = f.store.forget(QStringLiteral("has a"));
        QVERIFY(many.needsConfirmation);
        QCOMPARE(many.matched.size(), 4);
        QVERIFY(!many.removed());
        QCOMPARE(f.file(), before);

        const UserProfileForgetResult one = f.store.forget(QStringLiteral("JAZZ"));
        QVERIFY(one.removed());
        QVERIFY(!f.store.memories().contains(QStringLiteral("jazz")));

        many = f.store.forget(QStringLiteral("has a"), true);
        QVERIFY(many.removed());
        QVERIFY(!f.store.memories().contains(QStringLiteral("Has a")));
        QVERIFY(f.store.memories().contains(QStringLiteral("## Facts")));
    }

    void withoutASourceTheOpenConversationDecides()
    {
        Fixture f;
        const QUuid secret = QUuid::createUuid();
        f.privacy.setMode(secret, ConversationPrivacy::incognito);
        f.privacy.setActive(secret);
        const QByteArray before = f.file();
        f.store.append(QStringLiteral("Told in private."), UserProfileSection::facts);
        QCOMPARE(f.file(), before);
        const QUuid ephemeral = QUuid::createUuid();
        f.privacy.setMode(ephemeral, ConversationPrivacy::ephemeral);
        f.privacy.setActive(QUuid());
        f.store.append(QStringLiteral("Told in passing."), UserProfileSection::facts, ephemeral);
        QCOMPARE(f.file(), before);
    }
};

TOVIMBLE_TEST(UserProfileFileStoreTest)
#include "UserProfileFileStoreTest.moc"
