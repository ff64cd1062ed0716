/*
 * Checks, part by part, the text that SystemPromptBuilder puts into the system prompt. The mode
 * test is table driven: a row gives a user text, an optional agent division and a persona flag,
 * and the check compares the heading that comes out. The remaining tests compare literal text for
 * the deployment section, the codebase hint, the MCP services and the custom tools. The
 * collaborators are filled by hand, and where one is changed between two calls the next text has
 * to show the change.
 */
#include "assistant/IntelligentToolRouter.h"
#include "assistant/PersonaManager.h"
#include "assistant/SystemPromptBuilder.h"
#include "assistant/ToolRoutingSources.h"
#include "CustomToolFixtures.h"

#include "PromptTestSupport.h"
#include "TestRegistry.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Gives the same symbol for any query, so whether a hint appears depends on the router's decision
// to use the index and not on the search.
class ReadyCodeIndex : public CodebaseSearch {
public:
    bool isReady() const override { return true; }
    QList<IndexedSymbol> semanticSearch(const QString&, int) override
    {
        return {IndexedSymbol{u"run"_s, u"func"_s, u"app.py"_s, 3, u"def run():"_s, std::nullopt}};
    }
};

const QString kHint = u"Relevant code locations (from codebase index):\n  - func run  app.py:3\n      def run():"_s;

// The guest is Debian 12: no Alpine package names, and no pip into the
// system Python, which Debian refuses.
bool namesAForeignPackageTool(const QString& text)
{
    return text.contains(u"apk "_s) || text.contains(u"py3-"_s) || text.contains(u"Alpine"_s)
        || text.contains(u"pip install"_s) || text.contains(u"with pip"_s);
}

// An empty text gives an empty string, which is what the rows without a section expect.
QString heading(const QString& section)
{
    return section.section(u'\n', 0, 0);
}

} // namespace

class PromptSectionsTest : public QObject {
    Q_OBJECT

private slots:
    void modeSections_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("agentDivision");  // empty: no active agent
        QTest::addColumn<bool>("financialPersona");
        QTest::addColumn<QString>("heading");        // empty: no section

        // Error and crash together are enough for the mode. The next row has only one of them and
        // must give no section.
        QTest::newRow("two debugging keywords") << u"An error and a crash"_s << QString() << false
                                                << u"## Debugging Mode"_s;
        QTest::newRow("one debugging keyword") << u"I get an error"_s << QString() << false << QString();
        // The text has "debugging" but neither "debug" nor "bug" as a word of its own, so
        // whole-word matching would fail this row.
        QTest::newRow("keyword inside a word") << u"debugging this broken thing"_s << QString() << false
                                               << u"## Debugging Mode"_s;
        QTest::newRow("writing scores 3") << u"Write a draft of the article"_s << QString() << false
                                          << u"## Writing Mode"_s;
        QTest::newRow("deployment scores 3, beats writing 2")
            << u"write a draft plan to deploy and release"_s << QString() << false << u"## Deployment Safety"_s;
        // Two research words (research, compare) stand against two debugging words (bug, error).
        // At 2 against 2 the order of the modes decides, so reordering them would change this
        // result.
        QTest::newRow("a tie goes to the earlier mode")
            << u"research the bug, compare the error"_s << QString() << false << u"## Debugging Mode"_s;
        QTest::newRow("data analysis") << u"Plot a histogram of this dataset"_s << QString() << false
                                       << u"## Data Analysis Mode"_s;
        // The same text runs with no agent, an engineering agent and a marketing agent. Of these
        // three only engineering brings the section, so it is the division that counts and not the
        // mere presence of an agent.
        QTest::newRow("review without an agent") << u"please review my code"_s << QString() << false << QString();
        QTest::newRow("review with an engineering agent")
            << u"please review my code"_s << u"engineering"_s << false << u"## Code Review Mode"_s;
        QTest::newRow("review with a testing agent")
            << u"audit this"_s << u"testing"_s << false << u"## Code Review Mode"_s;
        QTest::newRow("review with a marketing agent")
            << u"please review my code"_s << u"marketing"_s << false << QString();
        QTest::newRow("financial persona") << u"how much will I save"_s << QString() << true
                                           << u"## Financial Calculation Mode"_s;
        // An active persona does not force its own section: the four debugging words outweigh it.
        QTest::newRow("financial persona loses to debugging 4")
            << u"bug: error, crash, exception"_s << QString() << true << u"## Debugging Mode"_s;
        QTest::newRow("project kickoff") << u"Build me an MVP"_s << QString() << false
                                         << u"## Project Kickoff Mode"_s;
        QTest::newRow("research") << u"Investigate the alternatives"_s << QString() << false
                                  << u"## Research Mode"_s;
        QTest::newRow("nothing") << u"Good morning"_s << QString() << false << QString();
    }
    void modeSections()
    {
        QFETCH(QString, text);
        QFETCH(QString, agentDivision);
        QFETCH(bool, financialPersona);
        QFETCH(QString, heading);

        // The fake answers for the null conversation id by default, so the builder has to ask with
        // that id for the review rows to find their agent.
        FakeCollaborationManager collaboration;
        if (!agentDivision.isEmpty())
            collaboration.activate(u"Agent"_s, agentDivision);
        PersonaManager personas;
        // The persona is picked by position, so a different order in availablePersonas() would
        // break the financial rows.
        if (financialPersona)
            personas.setActivePersona(personas.availablePersonas().at(1));

        const QString sections = SystemPromptBuilder::modeSections(text, &personas, &collaboration, {}, nullptr);
        // The leading :: is needed because QFETCH declared a local variable named heading, which
        // hides the function.
        QCOMPARE(::heading(sections), heading);
        // One section at most: one heading.
        QCOMPARE(sections.count(u"## "_s), heading.isEmpty() ? 0 : 1);
        QVERIFY2(!namesAForeignPackageTool(sections), qPrintable(sections));
        // Without the agent or persona, only the keyword modes remain.
        const bool needsAgentOrPersona =
            heading == "## Code Review Mode"_L1 || heading == "## Financial Calculation Mode"_L1;
        // Runs the text again with null managers, which the builder has to accept. The row where
        // debugging beats the persona must still give a section here, because its keywords alone
        // are enough.
        QCOMPARE(SystemPromptBuilder::modeSections(text, nullptr, nullptr, {}, nullptr).isEmpty(),
                 heading.isEmpty() || needsAgentOrPersona);
    }

    void theDeploymentSectionReadsInFull()
    {
        // The complete string is compared, so a changed word or an added line break at the end
        // fails here.
        QCOMPARE(SystemPromptBuilder::modeSections(u"Time to ship it"_s, nullptr, nullptr, {}, nullptr),
                 u"## Deployment Safety\nFollow this checklist: 1) Verify all tests pass before deploying. 2) Confirm "
                 u"rollback procedure exists and is tested. 3) Check monitoring and alerting is in place. 4) Deploy to "
                 u"staging first and verify. 5) Deploy to production with gradual rollout if possible. 6) Run "
                 u"post-deploy health check. 7) Monitor error rates and latency for 15 minutes. Never skip rollback "
                 u"planning."_s);
    }

    void theCodebaseHintComesFirst()
    {
        // The tool router pointer is null, so the hint has to come from the index alone.
        IntelligentToolRouter router(nullptr, {}, {}, std::make_shared<ReadyCodeIndex>());
        // A code question without mode keywords: the hint alone.
        QCOMPARE(SystemPromptBuilder::modeSections(u"Where is the run function?"_s, nullptr, nullptr, {}, &router),
                 kHint);
        const QString both =
            SystemPromptBuilder::modeSections(u"Debug this crash in the function"_s, nullptr, nullptr, {}, &router);
        QVERIFY(both.startsWith(kHint + u"\n\n## Debugging Mode\n"_s));
        // The index would return its symbol for this text too. The empty result shows that the
        // wording of the question decides whether a hint is given.
        QCOMPARE(SystemPromptBuilder::modeSections(u"Good morning"_s, nullptr, nullptr, {}, &router), QString());
    }

    void theMcpSection()
    {
        FakePluginManager plugins;
        QCOMPARE(SystemPromptBuilder::mcpSection(plugins), QString());

        // The number shown is the length of the tool list, and a service without tools is still
        // listed, with 0.
        plugins.connected = {{u"github"_s, u"GitHub"_s, {u"mcp__github__issues"_s, u"mcp__github__prs"_s}},
                             {u"notion"_s, u"Notion"_s, {}}};
        QCOMPARE(SystemPromptBuilder::mcpSection(plugins),
                 u"## MCP Connections\nConnected:\n- GitHub: 2 tools available\n- Notion: 0 tools available\n"_s);

        // The closing line about request_mcp_connection belongs to this list: it is absent above,
        // where nothing is left to connect.
        plugins.available = {{u"slack"_s, u"Slack"_s, u"Team chat."_s}};
        QCOMPARE(SystemPromptBuilder::mcpSection(plugins),
                 u"## MCP Connections\nConnected:\n- GitHub: 2 tools available\n- Notion: 0 tools available\n"
                 u"Available (not connected):\n- Slack (slack): Team chat.\n"
                 u"Use request_mcp_connection to ask the user to connect a service.\n"_s);

        plugins.connected.clear();
        QCOMPARE(SystemPromptBuilder::mcpSection(plugins),
                 u"## MCP Connections\nAvailable (not connected):\n- Slack (slack): Team chat.\n"
                 u"Use request_mcp_connection to ask the user to connect a service.\n"_s);
    }

    void theCustomToolsSection()
    {
        ListingCustomTools tools;
        CustomToolManager& manager = tools.manager;
        QCOMPARE(SystemPromptBuilder::customToolsSection(manager), QString());
        // x is installed before weather, yet Weather is expected first, so the section does not
        // follow the order of installation.
        manager.install(customToolManifest(u"x"_s, u"X"_s, u"Runs x."_s, {u"run"_s}));
        manager.install(customToolManifest(u"weather"_s, u"Weather"_s, u"Forecasts for any city."_s,
                                           {u"current"_s, u"daily"_s}));
        QCOMPARE(SystemPromptBuilder::customToolsSection(manager),
                 u"## Installed Custom Tools\n"
                 u"- Weather: Forecasts for any city. Call as custom__weather__{current/daily}.\n"
                 u"- X: Runs x. Call as custom__x__{run}."_s);
    }
};

// A Q_OBJECT class defined in a .cpp file needs its moc output included after it, or the program
// does not link.
TOVIMBLE_TEST(PromptSectionsTest)
#include "PromptSectionsTest.moc"
