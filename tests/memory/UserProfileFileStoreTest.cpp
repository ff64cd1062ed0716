#include "memory/MemoryTextSanitizer.h"
#include "memory/UserProfileFileStore.h"

#include "storage/PrivacyRegistry.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace {

const QByteArray kReadable = "# User Memories\n\n## Facts\n- Lives in Lyon\n- Works at ";
const QByteArray kRest = "\n- Has a cat\n";

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The copies kept beside `path`.
QStringList copiesOf(const QString& path)
{
    const QFileInfo info(path);
    return info.dir().entryList({info.fileName() + QStringLiteral(".undecodable-*")}, QDir::Files);
}

} // namespace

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
        QCOMPARE(UserProfileFileStore::defaultSoul().toUtf8().size(), 850);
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

    // One bad byte used to make memories.md read as empty: the next
    // "remember" wrote the template and one fact over it, a "forget" that
    // matched nothing left it at 0 bytes. A file that does not read whole
    // is read as far as it goes, logged, shown, and never rewritten by the
    // app; the person's own save keeps the original beside it.
    void aFileThatDoesNotReadWholeIsNeverRewritten_data()
    {
        QTest::addColumn<bool>("soul");
        QTest::addColumn<QByteArray>("damage");  // empty: the file is a folder, unreadable

        QTest::newRow("memories, a Latin-1 byte") << false << QByteArray("ACME \xE9tudes");
        QTest::newRow("memories, a sequence cut short") << false << QByteArray("ACME \xE2\x82");
        QTest::newRow("memories, an overlong slash") << false << QByteArray("\xC0\xAF");
        QTest::newRow("memories, an encoded surrogate") << false << QByteArray("\xED\xA0\x80");
        QTest::newRow("memories, unreadable") << false << QByteArray();
        QTest::newRow("soul, a stray continuation byte") << true << QByteArray("\x80");
        QTest::newRow("soul, unreadable") << true << QByteArray();
    }
    void aFileThatDoesNotReadWholeIsNeverRewritten()
    {
        QFETCH(bool, soul);
        QFETCH(QByteArray, damage);
        Fixture f;
        const QString path = soul ? f.store.soulPath() : f.store.memoriesPath();
        const QByteArray original = kReadable + damage + kRest;
        QVERIFY(QFile::remove(path));
        if (damage.isEmpty())
            QVERIFY(QDir().mkpath(path));
        else
            writeBytes(path, original);

        LogCapture log;
        f.store.reload();
        f.store.reload();
        const QString text = soul ? f.store.soul() : f.store.memories();
        const std::optional<QString> problem = soul ? f.store.soulProblem() : f.store.memoriesProblem();
        QVERIFY(problem);
        QVERIFY2(problem->startsWith(QFileInfo(path).fileName()), qPrintable(*problem));
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.memory"), QStringLiteral("UserProfileFileStore: ")
                                                                            + QFileInfo(path).fileName()),
                 1);
        QVERIFY(!(soul ? f.store.memoriesProblem() : f.store.soulProblem()));
        if (!damage.isEmpty()) {
            // What can be read is read: the prompt still gets it.
            QVERIFY(text.startsWith(QString::fromUtf8(kReadable)));
            QVERIFY(text.endsWith(QString::fromUtf8(kRest)));
            QVERIFY(text.contains(QChar::ReplacementCharacter));
        }

        // The app's own changes leave the file alone.
        for (const auto& change : {std::function<void()>([&] { f.store.append(QStringLiteral("Likes tea"), UserProfileSection::facts); }),
                                   std::function<void()>([&] { f.store.forget(QStringLiteral("nothing like this")); }),
                                   std::function<void()>([&] { f.store.forget(QStringLiteral("Lyon")); })}) {
            try {
                change();
                QVERIFY2(soul, "a change went through");
            } catch (const UserProfileError& error) {
                QVERIFY(!soul);
                QVERIFY(error.code() == UserProfileErrorCode::unreadableFile);
                QCOMPARE(error.message(), *problem);
            }
        }
        QCOMPARE(bytesOf(path), damage.isEmpty() ? QByteArray() : original);
        QCOMPARE(QFileInfo(path).isDir(), damage.isEmpty());

        // The person's save replaces it, the original kept beside it.
        const QString edited = QStringLiteral("# Fixed by hand\n");
        try {
            const std::optional<QString> present = soul ? f.store.saveSoulIfUnchanged(edited, text)
                                                        : f.store.saveMemoriesIfUnchanged(edited, text);
            QVERIFY(!present);
            QVERIFY(!damage.isEmpty());
            const QStringList copies = copiesOf(path);
            QCOMPARE(copies.size(), 1);
            QCOMPARE(bytesOf(QFileInfo(path).dir().filePath(copies.first())), original);
            QCOMPARE(bytesOf(path), edited.toUtf8());
            QVERIFY(!(soul ? f.store.soulProblem() : f.store.memoriesProblem()));
        } catch (const UserProfileError& error) {
            // An unreadable file cannot be copied: then nothing is written.
            QVERIFY(damage.isEmpty());
            QVERIFY(error.code() == UserProfileErrorCode::writeFailed);
            QVERIFY(QFileInfo(path).isDir());
            QVERIFY(copiesOf(path).isEmpty());
        }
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
