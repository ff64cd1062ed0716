/*
 * Exercises how privacy is looked up by conversation id, how one conversation is treated as
 * active, and how modes convert to and from text. Every registry is local to its test, with fresh
 * random ids, so no mode or deletion carries over between tests or data rows. The deletion test
 * writes its modes as strings, so it also relies on the name conversion that the last test checks.
 */
#include "storage/PrivacyRegistry.h"

#include "TestRegistry.h"

#include <QTest>

class PrivacyRegistryTest : public QObject {
    Q_OBJECT

private slots:
    void answersFromRegisteredModes()
    {
        PrivacyRegistry registry;
        const QUuid id = QUuid::createUuid();
        // Neither a missing id nor one never registered counts as private; the lookup answers
        // normal instead of failing.
        QVERIFY(!registry.isIncognito(std::nullopt));
        QVERIFY(!registry.isPrivate(std::nullopt));
        QVERIFY(!registry.isPrivate(id));
        QVERIFY(registry.mode(id) == ConversationPrivacy::normal);

        registry.setMode(id, ConversationPrivacy::incognito);
        QVERIFY(registry.isIncognito(id));
        QVERIFY(registry.isPrivate(id));
        QVERIFY(registry.mode(id) == ConversationPrivacy::incognito);

        // Ephemeral is private without being incognito, so the two questions must not be merged
        // into one.
        registry.setMode(id, ConversationPrivacy::ephemeral);
        QVERIFY(!registry.isIncognito(id));
        QVERIFY(registry.isPrivate(id));

        registry.setMode(id, ConversationPrivacy::normal);
        QVERIFY(!registry.isPrivate(id));
        QVERIFY(registry.mode(id) == ConversationPrivacy::normal);
    }

    // A deleted conversation reads as incognito from then on, whatever mode
    // a copy still in memory gives it later; others are left alone.
    void aDeletedConversationStaysPrivate_data()
    {
        // Both columns need exact mode names, since the test dereferences the parsed optional
        // without checking it.
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("normal, made normal again") << QStringLiteral("normal") << QStringLiteral("normal");
        QTest::newRow("incognito, made normal") << QStringLiteral("incognito") << QStringLiteral("normal");
        QTest::newRow("ephemeral, made ephemeral") << QStringLiteral("ephemeral") << QStringLiteral("ephemeral");
    }

    void aDeletedConversationStaysPrivate()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        PrivacyRegistry registry;
        const QUuid id = QUuid::createUuid();
        const QUuid other = QUuid::createUuid();
        registry.setMode(id, *conversationPrivacyFromString(before));
        // The active conversation has no mode of its own, so the last two checks would catch a
        // deletion spilling over to it.
        registry.setActive(other);
        QVERIFY(!registry.isDeleted(id));
        registry.markDeleted(id);
        registry.setMode(id, *conversationPrivacyFromString(after));
        QVERIFY(registry.isDeleted(id));
        QVERIFY(registry.isPrivate(id));
        QVERIFY(registry.isIncognito(id));
        QVERIFY(registry.mode(id) == ConversationPrivacy::incognito);
        QVERIFY(!registry.isPrivate(other));
        QVERIFY(!registry.isActiveIncognito());
    }

    void activeConversation()
    {
        PrivacyRegistry registry;
        const QUuid id = QUuid::createUuid();
        QVERIFY(!registry.isActiveIncognito());
        registry.setMode(id, ConversationPrivacy::incognito);
        registry.setActive(id);
        QVERIFY(registry.isActiveIncognito());
        // A null id leaves no conversation active; the old id is still registered as incognito,
        // yet no longer decides the answer.
        registry.setActive(QUuid());
        QVERIFY(!registry.isActiveIncognito());
    }

    void privacyNames()
    {
        // An empty optional never equals a mode, so a name that fails to parse fails here too.
        for (ConversationPrivacy mode : {ConversationPrivacy::normal, ConversationPrivacy::ephemeral, ConversationPrivacy::incognito})
            QVERIFY(conversationPrivacyFromString(toString(mode)) == mode);
        QVERIFY(!conversationPrivacyFromString(QStringLiteral("Incognito")).has_value());
    }
};

TOVIMBLE_TEST(PrivacyRegistryTest)
#include "PrivacyRegistryTest.moc"
