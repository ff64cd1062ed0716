/*
 * Runs the profile switcher's model against a settings store in a temporary folder and checks the
 * name, initial, colour, provider label and selection marks it reports. The switcher is bound once
 * with setSettingsStore; later edits go to the store or through select, and the same switcher is
 * read again, so the tests also show that it follows the store. The restart case saves with one
 * store and reads the folder back through a second.
 */
#include "chat/ProfileSwitcherModel.h"
#include "core/UuidText.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// What the profile switcher shows for the saved profiles and the live
// settings.
class ProfileSwitcherModelTest : public QObject {
    Q_OBJECT

    static TovimbleProfile profile(const QString& name, const QString& colorHex)
    {
        return TovimbleProfile::make(name, colorHex, ModelProvider::anthropic, AuthMethod::none, {}, u"m"_s, {},
                                     AutomationMode::automate, SelfCritiqueMode::askToContinue, {});
    }

private slots:
    // An empty name gives an empty initial, not a placeholder letter.
    void initials_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initial");
        QTest::newRow("lower case") << u"work"_s << u"W"_s;
        QTest::newRow("empty") << QString() << QString();
        // U+1D4B3 takes two UTF-16 units in a QString, so an initial cut after one unit would be
        // half a character.
        QTest::newRow("beyond the basic plane") << u"\U0001D4B3ed"_s << u"\U0001D4B3"_s;
    }
    void initials()
    {
        QFETCH(QString, name);
        QTEST(ProfileSwitcherModel::initialOf(name), "initial");
    }

    void withoutAnActiveProfileTheAssistantShowsOnGold()
    {
        QTemporaryDir folder;
        TovimbleSettingsStore store(folder.path(), KeychainHelper::shared());
        // Lower case on purpose: activeName must keep "tovi" as written while activeInitial raises
        // it to "T".
        store.editSettings([](TovimbleSettings& settings) { settings.assistantName = u"tovi"_s; });
        ProfileSwitcherModel switcher;
        switcher.setSettingsStore(&store);
        QCOMPARE(switcher.activeName(), u"tovi"_s);
        QCOMPARE(switcher.activeInitial(), u"T"_s);
        QCOMPARE(switcher.activeColorHex(), u"#C89B3C"_s);
        QCOMPARE(switcher.providerLabel(), u"Not Set Up"_s);
        QVERIFY(switcher.profiles().isEmpty());

        // Activated, then removed from the list: as if none were active.
        const TovimbleProfile work = profile(u"work"_s, u"#2F6FD6"_s);
        store.setProfiles({work, profile(u"Home"_s, u"#2E9D4F"_s)});
        // Created after setProfiles, so only signals from select count.
        QSignalSpy changed(&switcher, &ProfileSwitcherModel::changed);
        switcher.select(uuidText(work.id));
        QVERIFY(!changed.isEmpty());
        QCOMPARE(switcher.activeName(), u"work"_s);
        QCOMPARE(switcher.activeColorHex(), u"#2F6FD6"_s);
        QCOMPARE(switcher.providerLabel(), u"Anthropic (Claude)"_s);
        QCOMPARE(switcher.profiles().first().toMap().value(u"isSelected"_s).toBool(), true);
        QCOMPARE(switcher.profiles().last().toMap().value(u"isSelected"_s).toBool(), false);

        store.setProfiles({profile(u"Home"_s, u"#2E9D4F"_s)});
        QCOMPARE(switcher.activeName(), u"tovi"_s);
        QCOMPARE(switcher.activeColorHex(), u"#C89B3C"_s);
        // The selection does not pass to the profile that remains.
        QCOMPARE(switcher.profiles().first().toMap().value(u"isSelected"_s).toBool(), false);
        // The label follows the settings, not the profile.
        QCOMPARE(switcher.providerLabel(), u"Anthropic (Claude)"_s);
    }

    // After a restart no profile is active in the run: the one the settings
    // were last copied from shows, under the same name as before.
    void aRestartShowsTheProfileTheSettingsCameFrom()
    {
        // Declared before both stores, so the folder outlives them.
        QTemporaryDir folder;
        const TovimbleProfile work = profile(u"work"_s, u"#2F6FD6"_s);
        TovimbleProfile home = profile(u"Home"_s, u"#2E9D4F"_s);
        // The helper gives every profile the same model, so this edit makes the settings copied
        // from Home differ from those copied from work.
        home.modelName = u"other"_s;
        {
            TovimbleSettingsStore store(folder.path(), KeychainHelper::shared());
            store.editSettings([](TovimbleSettings& settings) { settings.assistantName = u"tovi"_s; });
            store.setProfiles({work, home});
            store.activateProfile(uuidText(home.id));
            // Activated second, so the settings end up as copies of work, not Home.
            store.activateProfile(uuidText(work.id));
            // The next store knows only what reached the folder, so the save has to succeed.
            QVERIFY(store.save());
        }
        TovimbleSettingsStore store(folder.path(), KeychainHelper::shared());
        // Makes sure the name below cannot come from an activation in this run.
        QVERIFY(!store.activeProfileID());
        ProfileSwitcherModel switcher;
        switcher.setSettingsStore(&store);
        QCOMPARE(switcher.activeName(), u"work"_s);
        QCOMPARE(switcher.activeColorHex(), u"#2F6FD6"_s);
        QCOMPARE(switcher.profiles().first().toMap().value(u"isSelected"_s).toBool(), true);
        QCOMPARE(switcher.profiles().last().toMap().value(u"isSelected"_s).toBool(), false);

        // Settings edited away from every profile: the assistant again.
        store.editSettings([](TovimbleSettings& settings) { settings.modelName = u"edited"_s; });
        QCOMPARE(switcher.activeName(), u"tovi"_s);
        QCOMPARE(switcher.profiles().first().toMap().value(u"isSelected"_s).toBool(), false);
    }
};

// The Q_OBJECT class lives in a .cpp file, so its moc output is included after it.
TOVIMBLE_TEST(ProfileSwitcherModelTest)
#include "ProfileSwitcherModelTest.moc"
