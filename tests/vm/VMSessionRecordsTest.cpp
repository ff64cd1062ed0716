/*
 * Pins down the JSON form of the desktop session and of the app catalogue, so that a change to a
 * key, a case name or a default shows up as a failure. One helper builds a session with most parts
 * filled in, and the round-trip test sends it through JSON text and back. The damage test alters
 * one place of the same JSON and expects a decode error naming that place. The catalogue test
 * checks the ids with their order and the lookup by id.
 */
#include "TestRegistry.h"

#include "core/JsonDecoding.h"
#include "vm/desktop/VMAppCatalogue.h"
#include "vm/desktop/VMSession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The values are chosen to differ from the defaults where that tells something: the dock is on the
// left, not at the bottom, and some optional fields are set while others are empty. A field
// dropped on the way would otherwise come back as its default and go unnoticed.
VMSession fullSession()
{
    VMSession session = VMSession::makeNew();
    // The quarter second is there to show that milliseconds survive the trip; a format with whole
    // seconds would lose the .250.
    const QDateTime at = QDateTime::fromString(u"2026-03-07T14:05:09.250Z"_s, Qt::ISODateWithMs);
    session.openWindows = {
        {QUuid::createUuid(), u"files"_s, u"Files"_s, {60.5, 40, 650, 420}, VMWindowState::minimized, false, 3, at},
        {QUuid::createUuid(), u"code"_s, u"main.py"_s, {70, 40, 720, 500}, VMWindowState::maximized, true, 4, at},
    };
    session.clipboard = {u"copied"_s, at, u"host"_s};
    session.agentState = {VMAgentStatus::waitingApproval, u"Deploy"_s, u"terminal"_s, std::nullopt, 0.5, at};
    session.desktopConfig.dockPosition = VMDesktopConfig::DockPosition::left;
    session.activityLog = {{QUuid::createUuid(), VMActivityKind::agentAction, std::nullopt, u"Moved"_s, {}, at},
                           {QUuid::createUuid(), VMActivityKind::appOpened, u"files"_s, u"Opened Files"_s, u"d"_s, at}};
    session.notifications = {{QUuid::createUuid(), u"files"_s, u"Uploaded"_s, u"a.txt"_s, at, false}};
    return session;
}

// The JSON text with one value replaced (by a path of keys and indexes) or
// removed (`value` undefined).
QJsonObject edited(QJsonObject object, const QStringList& path, const QJsonValue& value)
{
    // The path must not be empty. Behind an array it needs an index and at least one more key,
    // because the element is edited as an object.
    const QString key = path.first();
    if (path.size() == 1) {
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);
        return object;
    }
    // Path {openWindows, 1, frame, width}: the child is an array, so index 1 is taken and {frame,
    // width} goes to that window. There the child is an object, so {width} goes to the frame,
    // where the path has one part left and the value is set.
    QJsonValue child = object.value(key);
    if (child.isArray()) {
        // Qt's JSON containers are values, so this is a copy. Each level has to put its changed
        // child back, or the edit would be lost.
        QJsonArray array = child.toArray();
        const int index = path.at(1).toInt();
        array[index] = edited(array.at(index).toObject(), path.mid(2), value);
        object.insert(key, array);
    } else {
        object.insert(key, edited(child.toObject(), path.mid(1), value));
    }
    return object;
}

} // namespace

// The desktop session's records as its files hold them: every key, the case
// names, and a strict reader.
class VMSessionRecordsTest : public QObject {
    Q_OBJECT

private slots:
    void aSessionRoundTripsWhole()
    {
        const VMSession session = fullSession();
        // keys() returns the names sorted, which is why the list compared below is alphabetical
        // and says nothing about the order of writing.
        const QJsonObject json = session.toJson();
        // Goes through real text and not just the object tree, so whatever the text form would
        // lose shows up as a difference.
        QCOMPARE(VMSession::fromJson(QJsonDocument::fromJson(QJsonDocument(json).toJson()).object()), session);

        // Fixed keys and case names, optional keys left out.
        QCOMPARE(json.keys(), (QStringList{u"activityLog"_s, u"agentState"_s, u"clipboard"_s, u"createdAt"_s,
                                           u"desktopConfig"_s, u"id"_s, u"notifications"_s, u"openWindows"_s,
                                           u"updatedAt"_s}));
        const QJsonObject window = json.value("openWindows"_L1).toArray().at(0).toObject();
        QCOMPARE(window.value("state"_L1).toString(), u"minimized"_s);
        QCOMPARE(window.value("frame"_L1).toObject().value("x"_L1).toDouble(), 60.5);
        // Ids are written in capitals without braces, while QUuid gives small letters, hence the
        // toUpper.
        QCOMPARE(window.value("id"_L1).toString(), session.openWindows.first().id.toString(QUuid::WithoutBraces).toUpper());
        const QJsonObject agent = json.value("agentState"_L1).toObject();
        QCOMPARE(agent.value("status"_L1).toString(), u"waitingApproval"_s);
        // The agent has an app but no file path. An empty optional leaves its key out altogether
        // and is not written as null.
        QVERIFY(agent.contains("currentAppID"_L1));
        QVERIFY(!agent.contains("currentFilePath"_L1));
        const QJsonArray log = json.value("activityLog"_L1).toArray();
        // Activity kinds are written in snake case, whereas the agent status above is in camel
        // case. The two styles must not be unified, or existing files would no longer decode.
        QCOMPARE(log.at(0).toObject().value("kind"_L1).toString(), u"agent_action"_s);
        QVERIFY(!log.at(0).toObject().contains("appID"_L1));
        QCOMPARE(log.at(1).toObject().value("kind"_L1).toString(), u"app_opened"_s);
        QCOMPARE(json.value("desktopConfig"_L1).toObject().value("dockPosition"_L1).toString(), u"left"_s);
    }

    void aNewSessionHasTheDefaults()
    {
        const VMSession session = VMSession::makeNew();
        QVERIFY(!session.id.isNull());
        QVERIFY(session.openWindows.isEmpty() && session.activityLog.isEmpty() && session.notifications.isEmpty());
        QVERIFY(session.agentState.status == VMAgentStatus::idle);
        // Both stamps must be the same value, so two separate readings of the clock could fail
        // this now and then.
        QCOMPARE(session.createdAt, session.updatedAt);
        const QJsonObject config = session.desktopConfig.toJson();
        // The whole object is compared, so an additional key fails as well as a changed default.
        QCOMPARE(config, (QJsonObject{{u"dockPosition"_s, u"bottom"_s},
                                      {u"dockAutoHide"_s, false},
                                      {u"showDesktopIcons"_s, true},
                                      {u"wallpaperColorHex"_s, u"#F5F0E8"_s}}));
        QVERIFY(VMSession::makeNew().id != session.id);
    }

    void aDamagedValueAnywhereFailsTheWholeSession_data()
    {
        QTest::addColumn<QStringList>("path");
        QTest::addColumn<QJsonValue>("value");
        // The place is spelled the way the reader reports it: dots between keys and brackets
        // around an index. The path {openWindows, 0, zIndex} becomes openWindows[0].zIndex.
        QTest::addColumn<QString>("errorPath");
        const QJsonValue removed;
        QTest::newRow("no notifications") << QStringList{u"notifications"_s} << removed << u"notifications"_s;
        QTest::newRow("no agent state") << QStringList{u"agentState"_s} << removed << u"agentState"_s;
        // Right word, wrong style: this is how an activity kind would be spelled. The next row
        // makes the opposite swap.
        QTest::newRow("snake-case status")
            << QStringList{u"agentState"_s, u"status"_s} << QJsonValue(u"waiting_approval"_s) << u"agentState.status"_s;
        QTest::newRow("camel-case kind") << QStringList{u"activityLog"_s, u"0"_s, u"kind"_s}
                                         << QJsonValue(u"agentAction"_s) << u"activityLog[0].kind"_s;
        QTest::newRow("dock on the right") << QStringList{u"desktopConfig"_s, u"dockPosition"_s}
                                           << QJsonValue(u"right"_s) << u"desktopConfig.dockPosition"_s;
        QTest::newRow("capital Bottom") << QStringList{u"desktopConfig"_s, u"dockPosition"_s}
                                        << QJsonValue(u"Bottom"_s) << u"desktopConfig.dockPosition"_s;
        // A null is not read as a width of 0. The second window is used here, so the index in the
        // reported path has to be right too.
        QTest::newRow("null frame width") << QStringList{u"openWindows"_s, u"1"_s, u"frame"_s, u"width"_s}
                                          << QJsonValue(QJsonValue::Null) << u"openWindows[1].frame.width"_s;
        // Frames may hold fractions, as 60.5 above does, but the stacking order must be a whole
        // number; 1.5 is refused and not rounded.
        QTest::newRow("fractional z-index") << QStringList{u"openWindows"_s, u"0"_s, u"zIndex"_s} << QJsonValue(1.5)
                                            << u"openWindows[0].zIndex"_s;
        QTest::newRow("bad window id") << QStringList{u"openWindows"_s, u"0"_s, u"id"_s} << QJsonValue(u"window-1"_s)
                                       << u"openWindows[0].id"_s;
        QTest::newRow("bad date") << QStringList{u"clipboard"_s, u"updatedAt"_s} << QJsonValue(u"yesterday"_s)
                                  << u"clipboard.updatedAt"_s;
    }

    void aDamagedValueAnywhereFailsTheWholeSession()
    {
        QFETCH(QStringList, path);
        QFETCH(QJsonValue, value);
        QFETCH(QString, errorPath);
        // Just one place is damaged and the rest is valid, so the reported path can only mean that
        // place.
        const QJsonObject damaged = edited(fullSession().toJson(), path, value);
        try {
            VMSession::fromJson(damaged);
            // Reached only if the damaged session was accepted. QFAIL returns from the function
            // and does not throw, so the catch below cannot swallow it.
            QFAIL("decoded");
        } catch (const JsonDecodeError& error) {
            QCOMPARE(error.path(), errorPath);
        }
    }

    void theCatalogueHasTheTwelveApps()
    {
        const QList<VMAppDescriptor>& apps = VMAppDescriptor::builtIn();
        QCOMPARE(apps.size(), 12);
        QStringList ids;
        for (const VMAppDescriptor& app : apps) {
            ids.append(app.id);
            QVERIFY(app.isBuiltIn && app.isInstalled);
            QCOMPARE(VMAppDescriptor::fromJson(app.toJson()), app);
        }
        // The list is compared in order, so moving an app fails the test just as adding or
        // renaming one does.
        QCOMPARE(ids, (QStringList{u"files"_s, u"browser"_s, u"notes"_s, u"code"_s, u"terminal"_s, u"linux"_s,
                                   u"preview"_s, u"history"_s, u"email"_s, u"database"_s, u"workspace"_s,
                                   u"packages"_s}));
        const std::optional<VMAppDescriptor> code = VMAppDescriptor::builtIn(u"code"_s);
        QCOMPARE(code->name, u"Code Editor"_s);
        QCOMPARE(code->defaultWindowSize, (VMWindowFrame{70, 40, 720, 500}));
        QVERIFY(code->category == VMAppCategory::development);
        // The lookup matches the id exactly: "files" is in the list, but "Files" with a capital
        // finds nothing. An unknown id gives an empty optional.
        QVERIFY(!VMAppDescriptor::builtIn(u"Files"_s));
        QVERIFY(!VMAppDescriptor::builtIn(u"image"_s));
    }
};

TOVIMBLE_TEST(VMSessionRecordsTest)
#include "VMSessionRecordsTest.moc"
