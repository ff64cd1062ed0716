/*
 * Checks what a plug-in manager does when a locked keyring is opened while its plug-ins are
 * running. Three plug-ins run the same fake server: one whose key is stored but out of reach, one
 * whose key is stored nowhere, and one whose key was just handed to connectService. The bridge of
 * each is noted before the unlock and compared with the one found afterwards: a different bridge
 * means a restart, the same one means that the plug-in was left alone.
 */
#include "plugins/PluginManager.h"

#include "assistant/AssistantToolRouter.h"
#include "core/JsonFile.h"
#include "core/SecretRedaction.h"
#include "settings/KeychainHelper.h"
#include "vm/desktop/VMAppStore.h"

#include "../tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "ChildProcessTest.h"
#include "KeyringItemOfAnEarlierRun.h"
#include "LockedKeyring.h"
#include "PluginTestSupport.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char kUnlockChildVariable[] = "TOVIMBLE_TEST_PLUGIN_KEYRING_UNLOCK_CHILD";

// Uses the same package and variable as the manifests in the test, so the plug-in connected
// through it differs from those two only in having its key from the start.
MCPServiceEntry typedKeyEntry(const QString& id)
{
    MCPServiceEntry entry;
    entry.id = id;
    entry.name = id;
    entry.category = u"utility"_s;
    entry.mcpPackageID = u"tovimble-fake-mcp"_s;
    entry.authRequirement = MCPAuthRequirement::apiKey;
    entry.envVarKeys = {u"FAKE_TOKEN"_s};
    return entry;
}

} // namespace

// Plug-ins started while the keyring was locked: once it is unlocked, one
// that started without a key the keyring holds starts again with it; one
// that had all its keys, or lacks one the keyring does not hold either,
// keeps running as it was. The keyring's reading is one per process: the
// test runs in a child process of its own.
class PluginKeyringUnlockTest : public QObject {
    Q_OBJECT

private slots:
    void aPluginStartedWithoutItsKeyGetsItAtTheUnlock()
    {
        // True means the child has run the test, so this process must not go on to the body.
        if (ranInChildProcess(kUnlockChildVariable, u"PluginKeyringUnlockTest"_s,
                              u"aPluginStartedWithoutItsKeyGetsItAtTheUnlock"_s))
            return;
        const KeychainHelper& keyring = testKeyring();
        // Stored before the lock is put on, under the account name that the manager derives from
        // plug-in id and variable. Nothing is stored for "absent".
        const KeyringItemOfAnEarlierRun stored(
            keyring.service(), u"kept-in-the-keyring"_s,
            KeychainHelper::apiKeyAccount(PluginManager::credentialName(u"lacking"_s, u"FAKE_TOKEN"_s)));
        QVERIFY(stored.saved);
        PackagePrefix prefix;
        QTemporaryDir folder;
        for (const QString& id : {u"lacking"_s, u"absent"_s})
            QVERIFY(writeJsonFile(folder.filePath(id + u".json"_s), fakeManifest(id, {u"FAKE_TOKEN"_s}).toJson()));

        LockedKeyring locked;
        QVERIFY(locked.isLocked());
        // Started and awaited while the keyring is locked, so that the plug-ins start after this
        // reading and do not race with it.
        keyring.loadStoredSecrets();
        QVERIFY(waitUntil([] { return SecretRedaction::knownSecretsAreLoaded(); }, "the start's reading"));
        TestSettings settings;
        AssistantToolRouter router(&settings.store);
        router.setApprover(std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce));
        QTemporaryDir apps;
        VMAppStore appStore(apps.path());
        PluginManager manager(&appStore, &router, keyring, PluginManagerOptions{folder.path(), prefix.options()});
        awaitTask(manager.startPlugin(u"lacking"_s));
        awaitTask(manager.startPlugin(u"absent"_s));
        awaitTask(manager.connectService(typedKeyEntry(u"typed"_s), {{u"FAKE_TOKEN"_s, u"typed-by-the-person"_s}}));
        // Asks the running server for its own environment, so the answer shows what the process
        // was started with, not what the manager believes. A variable that is not set comes back
        // as an empty string.
        const auto token = [&](const QString& id) {
            const ToolResultPayload env = awaitTask(router.execute(toolCall(u"mcp__"_s + id + u"__env"_s)));
            return QJsonDocument::fromJson(env.content.toUtf8()).object().value("FAKE_TOKEN"_L1).toString();
        };
        QCOMPARE(token(u"lacking"_s), QString());
        QCOMPARE(token(u"typed"_s), u"typed-by-the-person"_s);
        const auto lackingBridge = manager.runningPlugins().value(u"lacking"_s);
        const auto typedBridge = manager.runningPlugins().value(u"typed"_s);
        const auto absentBridge = manager.runningPlugins().value(u"absent"_s);

        QVERIFY(locked.unlock());
        // While the plug-in restarts the map may have no entry for it, and value() then gives an
        // empty result that also differs from the old bridge; hence the first half of the
        // condition.
        QVERIFY(waitUntil([&] {
            const auto running = manager.runningPlugins().value(u"lacking"_s);
            return running && running != lackingBridge;
        }, "the plug-in started again"));
        QCOMPARE(token(u"lacking"_s), u"kept-in-the-keyring"_s);
        // Checked only after the wait above: right after unlock() these would hold even if a
        // restart was still to come.
        QCOMPARE(manager.runningPlugins().value(u"typed"_s), typedBridge);
        QCOMPARE(manager.runningPlugins().value(u"absent"_s), absentBridge);
        QCOMPARE(token(u"typed"_s), u"typed-by-the-person"_s);
        // An item filed by connectService would outlive this process in the real keyring.
        keyring.delete_(KeychainHelper::apiKeyAccount(PluginManager::credentialName(u"typed"_s, u"FAKE_TOKEN"_s)));
    }
};

TOVIMBLE_TEST(PluginKeyringUnlockTest)
#include "PluginKeyringUnlockTest.moc"
