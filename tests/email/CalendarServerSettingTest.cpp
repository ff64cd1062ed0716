/*
 * Runs the app as it is built against a radicale started for the test, and switches its calendar
 * to that server and back. The email section of the settings edits the coordinator's own settings
 * store, while the calendar calls go through the same coordinator's tool router, so a saved
 * setting has to reach tools that already exist. The order matters: a first store saves the
 * finished setup before the coordinator is built, and the section borrows the coordinator's store.
 * The password is followed separately, through the keyring.
 */
#include "app/AppCoordinator.h"
#include "assistant/AssistantToolRouter.h"
#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"
#include "integrations/calendar/CalendarStore.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/EmailAccountSettingsViewModel.h"

#include "AwaitTask.h"
#include "MailServers.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QTest>

using namespace Qt::StringLiterals;

// The calendar server named in the settings is the one the app's calendar
// tools use: radicale, reached through the app as it is built.
class CalendarServerSettingTest : public QObject {
    Q_OBJECT

private:
    // Waits for the tool's task to finish. A missing provider becomes an error payload under the
    // same call id, so a caller's check fails with words instead of a null dereference.
    static ToolResultPayload calendarCall(AppCoordinator& coordinator, const QString& name, ToolValueObject arguments = {})
    {
        const std::shared_ptr<VMAppToolProvider> calendar = coordinator.toolRouter()->provider(u"calendar"_s);
        if (!calendar)
            return {u"c1"_s, u"no calendar tools"_s, true};
        return awaitTask(calendar->execute(ToolCall{u"c1"_s, name, std::move(arguments)}, CancelToken()));
    }

private slots:
    void theAppUsesTheServerNamedInTheSettings()
    {
        TestDataFolder data;
        mailtest::RadicaleServer radicale;
        if (!radicale.start())
            QFAIL("radicale did not start (scripts/install-deps installs it)");
        {
            // The inner scope ends this store before the coordinator is built, so two stores never
            // hold the same settings at once.
            TovimbleSettingsStore store(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
            store.editSettings([](TovimbleSettings& settings) { settings.hasCompletedSetup = true; });
            QVERIFY(store.save());
        }
        AppCoordinator coordinator;
        TovimbleSettingsStore& settings = *coordinator.settingsStore();
        // Holds a reference to the coordinator's store, so it must be declared after the
        // coordinator and go before it.
        EmailAccountSettingsViewModel section(nullptr, settings, KeychainHelper::shared());
        section.setCalendarEnabled(true);
        QVERIFY(!section.usesCalendarServer());

        // A password never travels in the clear to another machine.
        section.setCalendarServerField(u"http://dav.example.com/ada/work/"_s);
        section.setCalendarUsernameField(radicale.user);
        section.setCalendarPasswordField(radicale.password);
        section.saveCalendarServer();
        QVERIFY(section.calendarServerStatus().startsWith(u"Error: the password would travel unencrypted"_s));
        QVERIFY(!section.usesCalendarServer());

        // Only the address changes: the user name and password typed for the refused save must
        // still be in the fields. The leading blanks have to be trimmed, since the checks below
        // compare with the bare URL.
        section.setCalendarServerField(u"  "_s + radicale.calendarURL());
        section.saveCalendarServer();
        QVERIFY2(section.usesCalendarServer(), qPrintable(section.calendarServerStatus()));
        QCOMPARE(section.calendarServerSummary(), radicale.user + u" at "_s + radicale.calendarURL());
        QCOMPARE(section.calendarPasswordField(), QString());
        // The password is in the keyring, not in the settings file.
        QCOMPARE(KeychainHelper::shared().readAPIKey(u"caldav"_s), std::optional(radicale.password));
        const JsonReadResult file = readJsonFile(settings.fileURL());
        QVERIFY(file.ok());
        QCOMPARE(file.value.toObject().value(u"calendarServerURL"_s).toString(), radicale.calendarURL());
        QVERIFY(!QJsonDocument(file.value.toObject()).toJson().contains(radicale.password.toUtf8()));

        // The agent's event lands on the server.
        const QDateTime soon = QDateTime::currentDateTimeUtc().addDays(1);
        const ToolResultPayload created = calendarCall(
            coordinator, u"calendar_create"_s,
            {{u"title"_s, ToolValue::string(u"Standup"_s)},
             {u"start"_s, ToolValue::string(soon.toString(Qt::ISODate))},
             {u"end"_s, ToolValue::string(soon.addSecs(1800).toString(Qt::ISODate))}});
        QVERIFY2(!created.isError, qPrintable(created.content));
        QNetworkAccessManager session;
        // A second client asks the server directly, so the event cannot be an echo of the app's
        // own state. The range runs from now to two days ahead, with the event in its middle.
        CalDAVCalendarStore server(&session, QUrl(radicale.calendarURL()), radicale.user, radicale.password);
        const QList<CalendarEvent> onServer = awaitTask(server.events(soon.addDays(-1), soon.addDays(1)));
        QCOMPARE(onServer.size(), 1);
        QCOMPARE(onServer.first().title, u"Standup"_s);

        // Back to the app's own files, which hold nothing; the password goes.
        section.removeCalendarServer();
        QVERIFY(!section.usesCalendarServer());
        QVERIFY(!KeychainHelper::shared().readAPIKey(u"caldav"_s));
        // Asked through the coordinator that created the event, so the change of store must take
        // effect without building the app anew.
        QCOMPARE(calendarCall(coordinator, u"calendar_list"_s).content, u"No events found in the given range."_s);
    }
};

TOVIMBLE_TEST(CalendarServerSettingTest)
#include "CalendarServerSettingTest.moc"
