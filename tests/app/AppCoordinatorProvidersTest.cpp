/*
 * Checks that a new coordinator gives out the same OAuth manager and API gateway through its
 * getters and its Qt properties, and that the gateway knows its rate limiters by name from the
 * start.
 */
#include "app/AppCoordinator.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QTest>

// The provider layer's services as the coordinator builds them.
class AppCoordinatorProvidersTest : public QObject {
    Q_OBJECT

private slots:
    void buildsTheProviderServices()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        QVERIFY(coordinator.oauthManager());
        QCOMPARE(coordinator.property("oauthManager").value<OAuthManager*>(), coordinator.oauthManager());
        QVERIFY(coordinator.outputRepair());
        QCOMPARE(coordinator.outputRepair()->maxRetries(), 2);

        APIGateway* gateway = coordinator.apiGateway();
        QVERIFY(gateway);
        QCOMPARE(coordinator.property("apiGateway").value<APIGateway*>(), gateway);
        QCOMPARE(gateway->rateLimiter(QStringLiteral("llm"))->capacity(), 30);
        for (const char* search : {"brave_search", "tavily", "serper"}) {
            // QVERIFY leaves the test on failure, so a missing limiter is reported here and not
            // dereferenced on the next line.
            QVERIFY(gateway->rateLimiter(QString::fromLatin1(search)));
            QCOMPARE(gateway->rateLimiter(QString::fromLatin1(search))->capacity(), 20);
            QVERIFY(gateway->circuit(QString::fromLatin1(search)));
        }
        // An unknown name gives null, so looking up a limiter does not create one.
        QVERIFY(!gateway->rateLimiter(QStringLiteral("other")));
    }
};

TOVIMBLE_TEST(AppCoordinatorProvidersTest)
#include "AppCoordinatorProvidersTest.moc"
