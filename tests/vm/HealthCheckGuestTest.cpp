/*
 * Runs the whole health check against the live guest and compares the rows of its vm category with
 * what the bridge itself reports. The service gets its bridge before the run, and the rows are
 * read after the run has been awaited.
 */
#include "AwaitTask.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "core/AppSupportDirectory.h"
#include "health/HealthCheckService.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/bridge/LinuxBridge.h"

#include <QNetworkAccessManager>
#include <QTest>

using namespace Qt::StringLiterals;

// The health check's workspace rows over the shared running guest.
class HealthCheckGuestTest : public QObject {
    Q_OBJECT

private slots:
    // The rows read the images, state and shared folder the guest really
    // uses, wherever its images lie.
    void theWorkspaceRowsReadTheRunningGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        TestDataFolder data;
        QNetworkAccessManager session;
        TovimbleSettingsStore store(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
        HealthCheckService service(store, KeychainHelper::shared(), session);
        service.setLinuxBridge(&guest->bridge());
        QVERIFY(guest->bridge().isReady());

        awaitTask(service.runAll());

        // Each row is flattened to "id status: detail", so one string comparison covers all three
        // parts.
        QStringList rows;
        for (const HealthCheck& check : service.checks()) {
            if (check.category == HealthCheck::Category::vm)
                rows.append(check.id + u' ' + toString(check.status) + u": "_s + check.detail);
        }
        // A wrong count ends the test here, before the fixed indexes below are read.
        QCOMPARE(rows.size(), 3);
        QVERIFY2(rows.at(0).startsWith(u"vm_boot pass: Kernel + rootfs present ("_s), qPrintable(rows.at(0)));
        // The prefix check above would also accept a size of zero, so that is ruled out
        // separately.
        QVERIFY2(!rows.at(0).contains(u"(0 MB)"_s), qPrintable(rows.at(0)));
        QCOMPARE(rows.at(1), u"vm_state pass: Linux VM running and ready"_s);
        QCOMPARE(rows.at(2), u"vm_shared pass: "_s + guest->bridge().sharedDirectory());
    }
};

TOVIMBLE_TEST(HealthCheckGuestTest)
#include "HealthCheckGuestTest.moc"
