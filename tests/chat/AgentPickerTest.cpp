/*
 * Runs the agent picker's model on a small fixed catalogue and checks folding, search, the signals
 * of a choice and the colours, then the picker and badge views in QML. Most tests load the same
 * catalogue and read the model's rows directly, with divisionSummary turning them into short
 * strings that compare in one line. The model answers at once, so nothing here waits. In the view
 * test the model changes while the view is up, which proves that the view follows it.
 */
#include "chat/AgentPickerModel.h"

#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Without a colour the agent carries an empty string, the case that falls back to the default in
// colours().
CollaborationAgent agent(const QString& id, const QString& name, const QString& division, const QString& vibe,
                         const QString& color = {})
{
    CollaborationAgent a;
    a.id = id;
    a.name = name;
    a.division = division;
    a.vibe = vibe;
    a.color = color;
    a.emoji = u"🤖"_s;
    return a;
}

// Two of the entries are there to be left out: the division "empty" has no agents, and "Stray"
// names its division with a capital E.
void loadCatalog(AgentPickerModel& model)
{
    model.setCatalog({{u"engineering"_s, u"Engineering"_s}, {u"design"_s, u"Design"_s}, {u"empty"_s, u"Empty"_s}},
                     {agent(u"a1"_s, u"Backend Architect"_s, u"engineering"_s, u"Builds solid services"_s, u"gray"_s),
                      agent(u"a2"_s, u"Frontend Dev"_s, u"engineering"_s, u"Pixel perfect"_s),
                      agent(u"a3"_s, u"UI Designer"_s, u"design"_s, u"Makes it lovely"_s),
                      agent(u"a4"_s, u"Stray"_s, u"Engineering"_s, u"Division differs by case"_s)});
}

// One "id:count/listed" string per division. "engineering:2/0" means two agents of which none is
// listed because the division is folded.
QStringList divisionSummary(const AgentPickerModel& model)
{
    QStringList out;
    for (const QVariant& row : model.divisionRows()) {
        const QVariantMap division = row.toMap();
        out << division.value(u"id"_s).toString() + u":"_s + QString::number(division.value(u"count"_s).toInt())
                   + u"/"_s + QString::number(division.value(u"agents"_s).toList().size());
    }
    return out;
}

} // namespace

// The agent picker's catalogue by division with its search, and the active
// agent badge.
class AgentPickerTest : public QObject {
    Q_OBJECT

private slots:
    void divisionsFoldAndSearchOpensThem()
    {
        AgentPickerModel model;
        QVERIFY(!model.isLoaded());
        loadCatalog(model);
        // Folded by default; divisions without agents are left out; an agent
        // whose division differs by case is never listed.
        QCOMPARE(divisionSummary(model), (QStringList{u"engineering:2/0"_s, u"design:1/0"_s}));
        model.toggleDivision(u"design"_s);
        QCOMPARE(divisionSummary(model), (QStringList{u"engineering:2/0"_s, u"design:1/1"_s}));
        // No agent's name or vibe holds "eng", so the match comes from the division and brings in
        // both its agents. The division is listed open although nobody unfolded it.
        model.setSearchText(u"ENG"_s);
        QCOMPARE(divisionSummary(model), (QStringList{u"engineering:2/2"_s}));
        // Found only in one agent's vibe; the count shrinks to the matches, 1, not the division's
        // 2.
        model.setSearchText(u"pixel"_s);
        QCOMPARE(divisionSummary(model), (QStringList{u"engineering:1/1"_s}));
        // The folding from before the search returns: design stays open from its toggle and
        // engineering is folded again, so searching leaves the person's choice alone.
        model.setSearchText(QString());
        QCOMPARE(divisionSummary(model), (QStringList{u"engineering:2/0"_s, u"design:1/1"_s}));
        // A lone blank is not trimmed to an empty search: engineering is listed open here, which
        // an empty search would not do.
        model.setSearchText(u" "_s);  // names, vibes with a blank
        QCOMPARE(divisionSummary(model), (QStringList{u"engineering:2/2"_s, u"design:1/1"_s}));
    }

    void choosingAndClearing()
    {
        AgentPickerModel model;
        loadCatalog(model);
        model.setActiveAgentID(u"a1"_s);
        // A folded division has an empty agents list, so it must be opened before the next line
        // takes the first entry.
        model.toggleDivision(u"engineering"_s);
        const QVariantMap first = model.divisionRows()[0].toMap().value(u"agents"_s).toList()[0].toMap();
        QCOMPARE(first.value(u"isActive"_s).toBool(), true);
        QCOMPARE(first.value(u"tint"_s).value<QColor>(), QColor(u"#8E8E93"_s));  // the picker knows gray
        // The spies see only what is emitted after they are made, so they come before the choice.
        QSignalSpy activate(&model, &AgentPickerModel::activateRequested);
        QSignalSpy deactivate(&model, &AgentPickerModel::deactivateRequested);
        QSignalSpy close(&model, &AgentPickerModel::closeRequested);
        model.selectAgent(u"a2"_s);
        QCOMPARE(activate.size(), 1);
        QCOMPARE(activate[0][0].toString(), u"a2"_s);
        model.clearAgent();
        QCOMPARE(deactivate.size(), 1);
        // One request from selectAgent and one from clearAgent: either choice closes the picker.
        QCOMPARE(close.size(), 2);
    }

    void colours_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("withNeutrals");
        QTest::addColumn<QString>("expected");
        QTest::newRow("purple any case") << u"PuRpLe"_s << false << u"#af52de"_s;
        QTest::newRow("hex") << u"#ff0000"_s << false << u"#ff0000"_s;
        // Without the hash the text is not read as hex and gets the same default as an empty name.
        QTest::newRow("hex without hash") << u"ff0000"_s << false << u"#c89b3c"_s;
        QTest::newRow("empty") << QString() << false << u"#c89b3c"_s;
        // A leading hash is enough to be taken as hex; with no usable digits the result is black,
        // not the default.
        QTest::newRow("no hex digits") << u"#zz"_s << false << u"#000000"_s;
        QTest::newRow("gray on the badge") << u"gray"_s << false << u"#c89b3c"_s;
        QTest::newRow("gray in the picker") << u"gray"_s << true << u"#8e8e93"_s;
    }

    void colours()
    {
        QFETCH(QString, name);
        QFETCH(bool, withNeutrals);
        QFETCH(QString, expected);
        // QColor::name() writes lower-case #rrggbb, so the expected values are in lower case too.
        QCOMPARE(AgentPickerModel::agentColor(name, withNeutrals).name(), expected);
    }

    void theViewsShowTheCatalogueAndTheBadge()
    {
        AgentPickerModel model;
        // Built before the catalogue is loaded, so the loading state can be seen first. The model
        // is passed as a pointer and must outlive the view.
        QuickViewFixture loading(u"AgentPickerView.qml"_s, {{u"model"_s, QVariant::fromValue(&model)}});
        QVERIFY(loading.root);
        QVERIFY(loading.visible("agentsLoading"));
        QVERIFY(!loading.visible("clearAgent"));
        loadCatalog(model);
        QVERIFY(!loading.visible("agentsLoading"));
        QVERIFY(!loading.visible("noAgents"));
        model.setActiveAgentID(u"a3"_s);
        QVERIFY(loading.visible("clearAgent"));

        QuickViewFixture badge(u"ActiveAgentBadge.qml"_s,
                               {{u"name"_s, u"UI Designer"_s}, {u"division"_s, u"QA"_s}, {u"handoffCount"_s, 12},
                                {u"agentColor"_s, u"purple"_s}});
        QVERIFY(badge.root);
        // Capitalising also lowers the rest of a word, so "QA" is shown as "Qa".
        QCOMPARE(badge.text("badgeDivision"), u"Qa"_s);
        QCOMPARE(badge.text("badgeHandoffs"), u"⇄12"_s);
        // Set on the finished view, so the counter has to vanish through its binding and not
        // merely start out hidden.
        badge.root->setProperty("handoffCount", 0);
        QVERIFY(!badge.visible("badgeHandoffs"));
        QCOMPARE(AgentBadgeText::capitalised(u"data science"_s), u"Data Science"_s);
    }
};

TOVIMBLE_TEST(AgentPickerTest)
#include "AgentPickerTest.moc"
