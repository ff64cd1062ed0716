/*
 * Checks how agent definition files are parsed and how a catalogue copies, scans, looks up and
 * searches them. The parser tests pass text straight to AgentDefinition. The catalogue tests write
 * real files into a temporary folder, build a catalogue over it and call load() before they ask
 * for agents. The helpers below write such files and shorten a list of agents to division and id,
 * which lets one comparison cover content and order.
 */
#include "collab/AgentCatalog.h"
#include "collab/AgentDefinition.h"

#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Creates the missing parent folders and replaces a file that exists. The file is closed when the
// function returns, so a catalogue loaded afterwards reads the whole text. A failed QVERIFY leaves
// this helper only: the test is marked as failed, but its body runs on.
void writeAgentFile(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

// The closing marker follows extra directly, so extra must be made of whole lines that end in a
// line break, such as "vibe: Fun\n".
QString agentText(const QString& name, const QString& extra = {})
{
    return u"---\nname: "_s + name + u"\n"_s + extra + u"---\n## Identity\nI am "_s + name + u".\n"_s;
}

// Keeps the order of the list, because the callers also check how the catalogue sorts.
QStringList agentIDs(const QList<CollaborationAgent>& agents)
{
    QStringList ids;
    for (const CollaborationAgent& agent : agents)
        ids << agent.division + u'/' + agent.id;
    return ids;
}

} // namespace

// Agent definition files and the catalogue that fills and reads "v2/Agents".
class CollaborationAgentsTest : public QObject {
    Q_OBJECT

private slots:
    void aDefinitionFileReadsIntoAnAgent()
    {
        // The text has a quoted value, a comment line where a colour could stand, headings with
        // emoji, a level-three heading inside a section and a heading that maps to no section.
        const QString text = u"---\nname: Frontend Developer\ndescription: \"Builds accessible web interfaces\"\n"
                             u"# no colour here\nvibe: Pixel-perfect and pragmatic\n---\n# Frontend Developer\n"
                             u"Short introduction.\n## 🧠 Your Identity & Memory\nYou are a senior frontend developer.\n"
                             u"## 🎯 Your Core Mission\nShip fast, accessible pages.\n### Scope\nWeb only.\n"
                             u"## 📋 Deliverables\nA component library.\n## Notes\nInternal remark.\n"_s;
        const std::optional<CollaborationAgent> agent =
            AgentDefinition::parse(text, u"frontend-developer"_s, u"engineering"_s);
        QVERIFY(agent);
        QCOMPARE(agent->name, u"Frontend Developer"_s);
        QCOMPARE(agent->description, u"Builds accessible web interfaces"_s);
        // Neither colour nor emoji is given in the text, so these are the defaults.
        QCOMPARE(agent->color, u"gray"_s);
        QCOMPARE(agent->emoji, u"🤖"_s);
        QCOMPARE(agent->vibe, u"Pixel-perfect and pragmatic"_s);
        // The file name is derived from the id passed to parse, since the parser gets no path.
        QCOMPARE(agent->sourceFile, u"frontend-developer.md"_s);
        QVERIFY(agent->systemPromptBody.startsWith(u"# Frontend Developer\nShort introduction."_s));
        // The body holds everything after the front matter, unknown sections included, without the
        // line break at its end.
        QVERIFY(agent->systemPromptBody.endsWith(u"## Notes\nInternal remark."_s));
        QCOMPARE(agent->identitySection, u"You are a senior frontend developer."_s);
        // The level-three heading does not end the section; the next level-two heading does.
        QCOMPARE(agent->missionSection, u"Ship fast, accessible pages.\n### Scope\nWeb only."_s);
        QCOMPARE(agent->rulesSection, QString());
        QCOMPARE(agent->communicationStyle, QString());
        // The JSON form carries all thirteen fields and reads back whole.
        QCOMPARE(CollaborationAgent::fromJson(agent->toJson()), *agent);
        QJsonObject withoutVibe = agent->toJson();
        // A stored agent that lacks the vibe field must be refused, not read with an empty one.
        withoutVibe.remove(u"vibe"_s);
        QVERIFY_THROWS_EXCEPTION(std::exception, CollaborationAgent::fromJson(withoutVibe));
    }

    void frontMatterEdges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");   // empty: rejected
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("body");
        // Text behind the opening dashes on the same line counts as front matter, so the name is
        // found there.
        QTest::newRow("name on the marker line") << u"---name: Ada\n---"_s << u"Ada"_s << u"gray"_s << QString();
        QTest::newRow("empty front matter") << u"---\n---\nbody"_s << QString() << QString() << QString();
        // The first three dashes open the block. The fourth is left over and must not disturb the
        // name below it.
        QTest::newRow("four dashes open") << u"----\nname: Ada\n---\nB"_s << u"Ada"_s << u"gray"_s << u"B"_s;
        // A line closes the block as soon as it begins with three dashes, and what follows them on
        // that line starts the body.
        QTest::newRow("closing marker with more") << u"---\nname: Ada\n---x y\nB"_s << u"Ada"_s << u"gray"_s
                                                  << u"x y\nB"_s;
        // A single quote mark counts as an empty quoted value, and an agent without a name is
        // rejected.
        QTest::newRow("lone quote name") << u"---\nname: \"\n---"_s << QString() << QString() << QString();
        // Quotes are removed only as a matching pair. Here the marks differ, so both stay in the
        // name.
        QTest::newRow("mixed quotes kept") << u"---\nname: \"Ada'\n---"_s << u"\"Ada'"_s << u"gray"_s << QString();
        // The default colour stands in for a missing key. A key that is present but empty stays
        // empty.
        QTest::newRow("empty colour") << u"---\nname: Ada\ncolor:\n---"_s << u"Ada"_s << QString() << QString();
        QTest::newRow("second name wins") << u"---\nname: A\nname: B\n---"_s << u"B"_s << u"gray"_s << QString();
        QTest::newRow("no closing marker") << u"---\nname: Ada\n"_s << QString() << QString() << QString();
        QTest::newRow("not front matter") << u"name: Ada\n---"_s << QString() << QString() << QString();
        QTest::newRow("key case matters") << u"---\nName: Ada\n---"_s << QString() << QString() << QString();
        // A blank line before the opening marker is allowed, and the carriage returns must not end
        // up in the name, the colour or the body.
        QTest::newRow("CR LF lines") << u"\r\n---\r\nname: Ada\r\ncolor: red\r\n---\r\nB\r\n"_s << u"Ada"_s
                                     << u"red"_s << u"B"_s;
    }
    void frontMatterEdges()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QFETCH(QString, color);
        QFETCH(QString, body);
        const std::optional<CollaborationAgent> agent = AgentDefinition::parse(text, u"a"_s, u"d"_s);
        QCOMPARE(agent.has_value(), !name.isEmpty());
        // A rejected row is finished here, since there is no agent whose fields could be compared.
        if (!agent)
            return;
        QCOMPARE(agent->name, name);
        QCOMPARE(agent->color, color);
        QCOMPARE(agent->systemPromptBody, body);
    }

    void headingsMapToSections_data()
    {
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("key");  // empty: none
        // "Memory" leads to identity here, although a heading of "Learning" alone has a key of its
        // own, as the splitting test below shows. Identity therefore has to be tried before
        // learning.
        QTest::newRow("learning & memory") << u"Learning & Memory"_s << u"identity"_s;
        // Two keys would fit, and rules comes before communication.
        QTest::newRow("communication rules") << u"Communication Rules"_s << u"rules"_s;
        // Two keys would fit again, and mission comes before rules.
        QTest::newRow("mission-critical") << u"Mission-critical rules"_s << u"mission"_s;
        // With the emoji taken away no word is left to match.
        QTest::newRow("emoji only") << u"🎯🚀"_s << QString();
        QTest::newRow("a year") << u"2024"_s << QString();
        QTest::newRow("style, upper case") << u"✨ STYLE"_s << u"communication"_s;
        QTest::newRow("metrics") << u"📊 Success Metrics"_s << u"metrics"_s;
        QTest::newRow("unknown") << u"Notes"_s << QString();
    }
    void headingsMapToSections()
    {
        QFETCH(QString, heading);
        QFETCH(QString, key);
        // A missing key is turned into an empty string, which is how the rows write "none".
        QCOMPARE(AgentDefinition::canonicalSection(heading).value_or(QString()), key);
    }

    void sectionsSplitOnLevelTwoHeadings()
    {
        // A later section of the same key wins; text under no heading or an
        // unknown one stays out; "##x" is no heading.
        const QMap<QString, QString> sections = AgentDefinition::splitSections(
            u"intro\n## Identity\nfirst\n## Notes\nskip\n##nospace\n## Learning\nlearn\n## Memory\n\n second \n"_s);
        // "Identity" first gives "first", then "Memory" maps to the same key and replaces it with
        // "second". The line "##nospace" belongs to the unknown Notes section and is dropped with
        // it. QMap returns its keys sorted.
        QCOMPARE(sections.keys(), (QStringList{u"identity"_s, u"learning"_s}));
        QCOMPARE(sections.value(u"identity"_s), u"second"_s);
        QCOMPARE(sections.value(u"learning"_s), u"learn"_s);
        const std::optional<CollaborationAgent> bare = AgentDefinition::parse(u"---\nname: A\n---\nplain body"_s,
                                                                              u"a"_s, u"d"_s);
        // Without headings the body is still kept, and the sections stay empty.
        QCOMPARE(bare->systemPromptBody, u"plain body"_s);
        QVERIFY(bare->identitySection.isEmpty() && bare->missionSection.isEmpty());
    }

    // The first start copies the bundled agents; a second start copies
    // nothing and keeps the person's edits.
    void theBundledAgentsAreCopiedOnceAndStayEditable()
    {
        QTemporaryDir data;
        const QString agents = data.filePath(u"v2/Agents"_s);
        // The folder exists but is empty. The copy must still take place, so the existence of this
        // folder alone must not count as a sign of an earlier start.
        QDir().mkpath(agents);
        AgentCatalog first(agents, QString::fromLatin1(AgentCatalog::kBundledAgentsDirectory));
        QVERIFY(!first.isLoaded());
        first.load();
        QVERIFY(first.isLoaded());
        // A lower bound, so that further agents can be bundled without a change here. The number
        // of divisions below is exact, and a new division changes it.
        QVERIFY2(first.agents().size() >= 5, qPrintable(agentIDs(first.agents()).join(u", "_s)));
        QCOMPARE(first.divisions().size(), 3);
        QCOMPARE(first.divisions().at(0).displayName, u"Data Science"_s);
        // The readme of the bundled folder is no agent and must not be copied along.
        QVERIFY(!QFile::exists(agents + u"/README.md"_s));
        const CollaborationAgent architect = *first.agent(u"backend-architect"_s);
        QCOMPARE(architect.division, u"engineering"_s);
        QVERIFY(!architect.identitySection.isEmpty() && !architect.rulesSection.isEmpty());
        const QString file = agents + u"/engineering/backend-architect.md"_s;
        // The person can edit a copy only if its owner may write to it, whatever the permissions
        // of the source are.
        QVERIFY(QFileInfo(file).permissions().testFlag(QFile::WriteOwner));

        // The person edits a copy and removes another.
        writeAgentFile(file, agentText(u"My Architect"_s));
        // A removed agent must stay away: the second load finds the division folders and copies
        // nothing back.
        QVERIFY(QFile::remove(agents + u"/design/ui-designer.md"_s));
        AgentCatalog second(agents, QString::fromLatin1(AgentCatalog::kBundledAgentsDirectory));
        second.load();
        QCOMPARE(second.agent(u"backend-architect"_s)->name, u"My Architect"_s);
        QVERIFY(!second.agent(u"ui-designer"_s));
        // One agent fewer than before, which shows that the edited file still counts and the
        // removed one has not returned.
        QCOMPARE(second.agents().size(), first.agents().size() - 1);
    }

    void theScanSkipsWhatIsNoAgent()
    {
        QTemporaryDir data;
        const QString agents = data.filePath(u"Agents"_s);
        // This file lies directly in the root and so has no division.
        writeAgentFile(agents + u"/loose.md"_s, agentText(u"Loose"_s));
        writeAgentFile(agents + u"/game-dev/level.md"_s, agentText(u"Level Designer"_s, u"vibe: Fun\n"_s));
        // The division is the folder that holds the file, "deep", not the topmost one, "game-dev".
        writeAgentFile(agents + u"/game-dev/nested/deep/tester.md"_s, agentText(u"Deep Tester"_s));
        writeAgentFile(agents + u"/game-dev/README.md"_s, agentText(u"Readme"_s));
        writeAgentFile(agents + u"/game-dev/License.md"_s, agentText(u"Licence"_s));
        writeAgentFile(agents + u"/game-dev/scripts/tool.md"_s, agentText(u"Script"_s));
        // The extension is compared with its case, so "upper.MD" is passed over.
        writeAgentFile(agents + u"/game-dev/upper.MD"_s, agentText(u"Upper"_s));
        writeAgentFile(agents + u"/game-dev/broken.md"_s, u"no front matter"_s);
        writeAgentFile(agents + u"/data_science/analyst.md"_s, agentText(u"Analyst"_s));
        writeAgentFile(agents + u"/Data_Stuff/analyst.md"_s, agentText(u"Other Analyst"_s));
        // A source is given, but a division folder exists: nothing is copied.
        AgentCatalog catalog(agents, QString::fromLatin1(AgentCatalog::kBundledAgentsDirectory));
        catalog.load();
        // Of the ten files four remain. Capitals sort before small letters, so "Data_Stuff" comes
        // before "data_science".
        QCOMPARE(agentIDs(catalog.agents()), (QStringList{u"Data_Stuff/analyst"_s, u"data_science/analyst"_s,
                                                          u"deep/tester"_s, u"game-dev/level"_s}));
        // Two agents share an id: the one whose division sorts first.
        QCOMPARE(catalog.agent(u"analyst"_s)->name, u"Other Analyst"_s);
        // The division at index 3 is "game-dev". The hyphen stays in the display name and the
        // letter after it gets a capital, whereas the underscore of "data_science" becomes a space
        // in the test above.
        QCOMPARE(catalog.divisions().at(3).displayName, u"Game-Dev"_s);
        // Neither the names nor the ids of these two contain "data", so the match comes from the
        // division, and case does not count.
        QCOMPARE(agentIDs(catalog.search(u"DATA"_s)),
                 (QStringList{u"Data_Stuff/analyst"_s, u"data_science/analyst"_s}));
        // An empty search text filters nothing out.
        QCOMPARE(catalog.search(QString()).size(), 4);
        // The word stands in the agent's vibe, so the search covers that field too.
        QCOMPARE(agentIDs(catalog.search(u"fun"_s)), QStringList{u"game-dev/level"_s});
        QCOMPARE(catalog.agents(u"data_science"_s).size(), 1);

        // A folder that cannot be read: loaded, and empty.
        AgentCatalog missing(data.filePath(u"nowhere"_s), std::nullopt);
        missing.load();
        QVERIFY(missing.isLoaded());
        QVERIFY(missing.agents().isEmpty());
    }
};

TOVIMBLE_TEST(CollaborationAgentsTest)
#include "CollaborationAgentsTest.moc"
