/*
 * Checks the service catalogue's lookups, the JSON form of its records, and the names, schemas and
 * permission levels of plug-in tools. The tests work on plain values and start no server; the
 * bridge even gets a null pointer, since just its naming and descriptions are read. Each table
 * test takes its rows from the slot of the same name ending in _data, which Qt Test runs first.
 */
#include "assistant/PermissionMatrix.h"
#include "core/JsonDecoding.h"
#include "tools/mcp/MCPApproval.h"
#include "tools/mcp/PluginRecords.h"
#include "tools/mcp/PluginToolBridge.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Keeps the order of the entries, so comparing its result checks their order as well as which were
// found.
QStringList ids(const QList<MCPServiceEntry>& entries)
{
    QStringList found;
    for (const MCPServiceEntry& entry : entries)
        found.append(entry.id);
    return found;
}

} // namespace

// The catalogue's lookups, the stored records and the plug-in tools' names
// and permission.
class MCPCatalogTest : public QObject {
    Q_OBJECT

private slots:
    void search_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("name, any case") << u"GitHub"_s << QStringList{u"github"_s};
        // Matches come in catalogue order: these are the fourth, fifth and eighth ids of the list
        // in findIsExact().
        QTest::newRow("summaries") << u"data"_s << QStringList{u"notion"_s, u"sqlite"_s, u"postgres"_s};
        QTest::newRow("three kinds") << u"search"_s << QStringList{u"github"_s, u"slack"_s, u"email"_s};
        QTest::newRow("nothing") << u"fax machine"_s << QStringList();
        QTest::newRow("empty") << u""_s << QStringList();
    }
    void search()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, found);
        QCOMPARE(ids(MCPServiceEntry::search(query)), found);
    }

    void findIsExact()
    {
        // Unlike search(), find() respects case and takes an id, so the display name finds
        // nothing.
        QVERIFY(!MCPServiceEntry::find(u"GitHub"_s));
        QCOMPARE(MCPServiceEntry::find(u"github"_s)->name, u"GitHub"_s);
        QCOMPARE(ids(MCPServiceEntry::catalog()),
                 (QStringList{u"github"_s, u"linear"_s, u"slack"_s, u"notion"_s, u"sqlite"_s, u"filesystem"_s,
                              u"memory"_s, u"postgres"_s, u"email"_s}));
    }

    void entriesRoundTrip()
    {
        for (const MCPServiceEntry& entry : MCPServiceEntry::catalog())
            QCOMPARE(MCPServiceEntry::fromJson(entry.toJson()), entry);
        const QJsonObject memory = MCPServiceEntry::find(u"memory"_s)->toJson();
        QJsonObject bare = memory;
        bare.remove(u"mcpPackageID"_s);
        // Eight keys are left without the package, so adding a field to the JSON form means
        // changing this count.
        QCOMPARE(bare.size(), 8);
        // A missing package reads as none, whereas missing envVarKeys or an unknown transport mode
        // makes decoding throw.
        QVERIFY(!MCPServiceEntry::fromJson(bare).mcpPackageID);
        QJsonObject noKeys = memory;
        noKeys.remove(u"envVarKeys"_s);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, MCPServiceEntry::fromJson(noKeys));
        QJsonObject badMode = memory;
        badMode.insert(u"transportMode"_s, u"carrierPigeon"_s);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, MCPServiceEntry::fromJson(badMode));
    }

    void toolDefinitionsCompareByNameAndDescription()
    {
        const MCPToolDef plain{u"t"_s, u"d"_s, std::nullopt};
        const MCPToolDef withSchema{u"t"_s, u"d"_s, QJsonObject{{u"type"_s, u"object"_s}}};
        QCOMPARE(plain, withSchema);
        // Equality ignores the schema, so the schemas are compared directly; comparing whole
        // definitions would pass even if the schema got lost.
        QCOMPARE(MCPToolDef::fromJson(withSchema.toJson()).inputSchema, withSchema.inputSchema);
        QJsonObject odd = plain.toJson();
        odd.insert(u"inputSchema"_s, u"bm90IGpzb24="_s);  // "not json"
        // An unreadable schema is dropped, and the definition still decodes without throwing.
        QVERIFY(!MCPToolDef::fromJson(odd).inputSchema);
    }

    // Names, descriptions, schemas and labels of a plug-in's tools.
    void bridgeNamesItsTools()
    {
        const PluginToolBridge bridge(u"github"_s, u"GitHub"_s, nullptr,
                                      {{u"create_issue"_s, u"Create an issue"_s, std::nullopt},
                                       {u"b__c"_s, u"Nested"_s, QJsonObject{{u"type"_s, u"object"_s}}}});
        QCOMPARE(bridge.appID(), u"mcp__github"_s);
        // A tool's own name may hold the double underscore, as b__c does, so splitting a full name
        // at its last one would give the wrong tool.
        QCOMPARE(bridge.providedToolNames(), (QStringList{u"mcp__github__create_issue"_s, u"mcp__github__b__c"_s}));
        const QList<QJsonObject> definitions = bridge.toolDefinitions(ToolDefinitionFormat::anthropic);
        QCOMPARE(definitions.first().value("description"_L1).toString(), u"[GitHub] Create an issue"_s);
        // A tool without a schema gets an object schema with empty properties; the one below
        // brings its own, which passes through with nothing added.
        QCOMPARE(definitions.first().value("input_schema"_L1).toObject(),
                 (QJsonObject{{u"type"_s, u"object"_s}, {u"properties"_s, QJsonObject()}}));
        QCOMPARE(definitions.last().value("input_schema"_L1).toObject(), (QJsonObject{{u"type"_s, u"object"_s}}));
        QCOMPARE(bridge.displayLabel({u"c"_s, u"mcp__github__create_issue"_s, {}}),
                 u"[GitHub] mcp__github__create_issue"_s);
    }

    // A plug-in tool without a rule of its own asks; the named reads the
    // sheet promises do not.
    void pluginToolsAskByDefault_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("level");
        QTest::newRow("unnamed kind") << u"mcp__memory__create_entities"_s << u"confirm"_s;
        QTest::newRow("echo") << u"mcp__everything__echo"_s << u"confirm"_s;
        QTest::newRow("a read") << u"mcp__notion__page_read"_s << u"auto"_s;
        QTest::newRow("a list") << u"mcp__slack__channels_list"_s << u"auto"_s;
        // The asking default belongs to the mcp__ prefix; a name without it gets auto.
        QTest::newRow("not a plug-in") << u"something_else"_s << u"auto"_s;
    }
    void pluginToolsAskByDefault()
    {
        QFETCH(QString, tool);
        QFETCH(QString, level);
        // A fresh matrix with no level set here, so the result comes from the built-in defaults.
        PermissionMatrix matrix;
        QCOMPARE(toString(matrix.level(tool)), level);
    }
};

TOVIMBLE_TEST(MCPCatalogTest)
#include "MCPCatalogTest.moc"
