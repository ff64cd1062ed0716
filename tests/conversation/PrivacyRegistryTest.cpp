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
        QVERIFY(!registry.isIncognito(std::nullopt));
        QVERIFY(!registry.isPrivate(std::nullopt));
        QVERIFY(!registry.isPrivate(id));
        QVERIFY(registry.mode(id) == ConversationPrivacy::normal);

        registry.setMode(id, ConversationPrivacy::incognito);
        QVERIFY(registry.isIncognito(id));
        QVERIFY(registry.isPrivate(id));
        QVERIFY(registry.mode(id) == ConversationPrivacy::incognito);

        registry.setMode(id, ConversationPrivacy::ephemeral);
        QVERIFY(!registry.isIncognito(id));
        QVERIFY(registry.isPrivate(id));

        registry.setMode(id, ConversationPrivacy::normal);
        QVERIFY(!registry.isPrivate(id));
        QVERIFY(registry.mode(id) == ConversationPrivacy::normal);

        registry.setMode(id, ConversationPrivacy::incognito);
        registry.forget(id);
        QVERIFY(!registry.isIncognito(id));
        QVERIFY(!registry.isPrivate(id));
    }

    void activeConversation()
    {
        PrivacyRegistry registry;
        const QUuid id = QUuid::createUuid();
        QVERIFY(!registry.isActiveIncognito());
        registry.setMode(id, ConversationPrivacy::incognito);
        registry.setActive(id);
        QVERIFY(registry.isActiveIncognito());
        // Deleting the open incognito chat forgets its mode, not the id.
        registry.forget(id);
        QVERIFY(!registry.isActiveIncognito());
        registry.setMode(id, ConversationPrivacy::incognito);
        QVERIFY(registry.isActiveIncognito());
    }

    void privacyNames()
    {
        for (ConversationPrivacy mode : {ConversationPrivacy::normal, ConversationPrivacy::ephemeral, ConversationPrivacy::incognito})
            QVERIFY(conversationPrivacyFromString(toString(mode)) == mode);
        QVERIFY(!conversationPrivacyFromString(QStringLiteral("Incognito")).has_value());
    }
};

TOVIMBLE_TEST(PrivacyRegistryTest)
#include "PrivacyRegistryTest.moc"
