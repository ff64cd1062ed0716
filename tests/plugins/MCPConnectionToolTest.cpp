/*
 * Drives the tool an agent uses to ask for a service, from its arguments to the text it gets back.
 * Each test builds its own Connections, which joins a manager, a router and settings to a fake
 * delegate that answers for the person. A request finds the service, puts the question to the
 * delegate and, once approved, starts a plug-in or sets the e-mail account. The delegate reads its
 * answer when it is asked, so a test must set that answer before making the request.
 */
#include "plugins/MCPConnectionTool.h"

#include "assistant/AssistantToolRouter.h"
#include "integrations/tools/EmailToolProvider.h"
#include "plugins/PluginManager.h"
#include "vm/desktop/VMAppStore.h"

#include "../tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "PluginTestSupport.h"
#include "TestRegistry.h"

#include <QTest>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;

namespace {

// Answers with a set answer, or waits until the caller withdraws the
// question.
class FakeApprovalDelegate : public MCPApprovalDelegate {
public:
    // The parameters are taken by value so that they live in the coroutine's frame; references
    // could dangle while it is suspended.
    QCoro::Task<MCPApprovalResult> requestApproval(MCPServiceEntry service, QString reason,
                                                   CancelToken cancel) override
    {
        // Recorded before any waiting, so a test can watch this list to learn that the question is
        // open.
        asked.append({service.id, reason});
        if (waitForCancel) {
            try {
                // The hour is just far longer than a test runs. Withdrawal ends the sleep with an
                // exception, which becomes a cancelled result here instead of escaping to the
                // tool.
                co_await cancellableSleep(std::chrono::hours(1), cancel);
            } catch (const OperationCancelledError&) {
                co_return MCPApprovalResult::cancelled();
            }
        }
        co_return answer;
    }

    // Denied unless a test says otherwise, so nothing connects by accident.
    MCPApprovalResult answer = MCPApprovalResult::denied();
    bool waitForCancel = false;
    // Service id and reason of each question, in the order asked.
    QList<std::pair<QString, QString>> asked;
};

// Members are built in the order they are declared, not in that of the initialiser list. The store
// needs the folder, the router needs the settings, the manager needs both store and router, and
// the tool needs the manager, so reordering the declarations would hand out objects not yet built.
struct Connections {
    // The prefix is not owned; the tests declare it before this object, so it is destroyed after
    // it.
    explicit Connections(const PackagePrefix& prefix)
        : appStore(own.path() + u"/Apps"_s),
          router(&settings.store),
          manager(&appStore, &router, KeychainHelper::shared(),
                  PluginManagerOptions{own.path() + u"/Plugins"_s, prefix.options()}),
          tool(&manager)
    {
        tool.setApprovalDelegate(&delegate);
    }
    // Waits for the final result, so a test that must act while the question is open calls
    // execute() itself.
    ToolResultPayload request(ToolValueObject arguments, CancelToken cancel = {})
    {
        return awaitTask(tool.execute(toolCall(u"request_mcp_connection"_s, std::move(arguments)), std::move(cancel)));
    }

    QTemporaryDir own;
    TestSettings settings;
    VMAppStore appStore;
    AssistantToolRouter router;
    PluginManager manager;
    // Declared before the tool, which is given its address, so it is destroyed after the tool.
    FakeApprovalDelegate delegate;
    MCPConnectionTool tool;
};

ToolValueObject service(const QString& text) { return {{u"service"_s, ToolValue::string(text)}}; }
// The table uses JSON so that a row can also carry a value of the wrong type, such as the number
// 3.
QJsonObject serviceJson(const QString& text) { return {{u"service"_s, text}}; }

} // namespace

class MCPConnectionToolTest : public QObject {
    Q_OBJECT

private slots:
    // What is asked for, and what is answered without asking.
    void requestsFindTheirService_data()
    {
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<QString>("asked");  // the service asked about; empty: nobody asked
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("isError");
        // A denial is a valid answer and not a failure, so the error flag stays false.
        QTest::newRow("by name") << serviceJson(u"GitHub"_s) << u"github"_s
                                 << u"User denied connection to GitHub. Do not request this service again in this "
                                    u"conversation."_s
                                 << false;
        // No id or name fits this word, so the summaries decide, and one service is taken: Notion,
        // which stands before SQLite and PostgreSQL in the catalogue.
        QTest::newRow("by summary") << serviceJson(u"database"_s) << u"notion"_s
                                    << u"User denied connection to Notion. Do not request this service again in "
                                       u"this conversation."_s
                                    << false;
        // Linear is in the catalogue but has no package, so the request fails before the person is
        // bothered.
        QTest::newRow("no package") << serviceJson(u"linear"_s) << QString()
                                    << u"Linear does not have an MCP server package available yet."_s << true;
        // The answer lists the whole catalogue in its order, so a new service changes this text
        // and that of the row for the empty name.
        QTest::newRow("unknown") << serviceJson(u"fax"_s) << QString()
                                 << u"Service 'fax' not found. Available services: github (GitHub), linear (Linear), "
                                    u"slack (Slack), notion (Notion), sqlite (SQLite), filesystem (Filesystem), "
                                    u"memory (Memory), postgres (PostgreSQL), email (Email)"_s
                                 << true;
        // A value that is not a string counts as missing, whereas an empty string is looked up and
        // reported as not found.
        QTest::newRow("number") << QJsonObject{{u"service"_s, 3}} << QString()
                                << u"Missing required parameter: service"_s << true;
        QTest::newRow("empty") << serviceJson(QString()) << QString()
                               << u"Service '' not found. Available services: github (GitHub), linear (Linear), "
                                  u"slack (Slack), notion (Notion), sqlite (SQLite), filesystem (Filesystem), "
                                  u"memory (Memory), postgres (PostgreSQL), email (Email)"_s
                               << true;
    }
    void requestsFindTheirService()
    {
        QFETCH(QJsonObject, arguments);
        QFETCH(QString, asked);
        QFETCH(QString, content);
        QFETCH(bool, isError);
        PackagePrefix prefix;
        Connections connections(prefix);
        const ToolResultPayload result = connections.request(toolValueObjectFromJson(arguments));
        QCOMPARE(result.content, content);
        QCOMPARE(result.isError, isError);
        QCOMPARE(connections.delegate.asked.size(), asked.isEmpty() ? 0 : 1);
        // No row gives a reason, so the delegate must see the tool's default one.
        if (!asked.isEmpty())
            QCOMPARE(connections.delegate.asked.first(), std::pair(asked, u"Agent needs this service"_s));
    }

    // A caller that gives up, or a person who does not answer in time,
    // withdraws the question; nothing connects later.
    void unansweredRequestsAreWithdrawn()
    {
        PackagePrefix prefix;
        Connections connections(prefix);
        connections.delegate.waitForCancel = true;
        // An approval is laid ready on purpose: if the wait ended in any way but withdrawal, the
        // request would go on to connect and the checks below would fail.
        connections.delegate.answer = MCPApprovalResult::approved({});
        // Given up while the person is asked.
        const CancelToken cancel = CancelToken::create();
        QCoro::Task<ToolResultPayload> asking =
            connections.tool.execute(toolCall(u"request_mcp_connection"_s, service(u"memory"_s)), cancel);
        // Runs the event loop until the question has been put; cancelling sooner would not test
        // withdrawing an open question.
        QTRY_COMPARE(connections.delegate.asked.size(), 1);
        cancel.cancel();
        ToolResultPayload result = awaitTask(std::move(asking));
        QCOMPARE(result.content, u"Connection request to Memory was cancelled."_s);
        QVERIFY(!result.isError);

        // The router's own limit leaves room for the person and a first start.
        QVERIFY(*connections.tool.executionTimeLimit(u"request_mcp_connection"_s) > 600);
        // Here no caller gives up, so the tool's own limit has to end the delegate's wait. The
        // text then gains a second sentence that tells the two cases apart.
        connections.tool.setApprovalTimeLimit(std::chrono::milliseconds(50));
        result = connections.request(service(u"memory"_s));
        QCOMPARE(result.content,
                 u"Connection request to Memory was cancelled. The person did not answer in time."_s);
        QVERIFY(connections.manager.runningPlugins().isEmpty());
    }

    void withoutDelegateNobodyIsAsked()
    {
        PackagePrefix prefix;
        Connections connections(prefix);
        // Takes back the delegate set by the constructor. With nobody to ask, the request fails
        // rather than connecting unasked.
        connections.tool.setApprovalDelegate(nullptr);
        const ToolResultPayload result = connections.request(service(u"memory"_s));
        QCOMPARE(result.content, u"Cannot show approval dialog — no UI delegate available."_s);
        QVERIFY(result.isError);
    }

    void listingWithNothingConnected()
    {
        PackagePrefix prefix;
        Connections connections(prefix);
        const QString text = connections.tool.listConnections(u"c"_s).content;
        QVERIFY(text.startsWith(u"## MCP Connections\n\n### Connected: None\n\n### Available (not connected)\n"
                                u"- **GitHub** (`github`): Issues, PRs, code search, repository management\n"_s));
        QVERIFY(text.endsWith(u"- **Email** (`email`): Send, read, search, and reply to emails via IMAP/SMTP\n"
                              u"\nUse `request_mcp_connection` with the service ID to connect.\n"_s));
    }

    // The whole road with a real server: approved, connected, its tools
    // listed, answered as already connected the next time.
    void approvedServiceConnects()
    {
        PackagePrefix prefix;
        REQUIRE_REAL_SERVERS(prefix);
        Connections connections(prefix);
        connections.delegate.answer = MCPApprovalResult::approved({});
        ToolResultPayload result = connections.request(
                {{u"service"_s, ToolValue::string(u"memory"_s)}, {u"reason"_s, ToolValue::string(u"to remember"_s)}});
        // Only the start is compared, because the rest of the list depends on the server.
        QVERIFY2(result.content.startsWith(u"Connected to Memory. Available tools: mcp__memory__"_s),
                 qPrintable(result.content));
        QVERIFY(result.content.contains(u"mcp__memory__read_graph"_s));
        QVERIFY(!result.isError);
        QCOMPARE(connections.delegate.asked.first().second, u"to remember"_s);

        result = connections.request(service(u"memory"_s));
        QVERIFY(result.content.startsWith(u"Memory is already connected. Available tools: mcp__memory__"_s));
        // Still one question: the second request was answered from the running plug-in.
        QCOMPARE(connections.delegate.asked.size(), 1);

        const QString listing = connections.tool.listConnections(u"c"_s).content;
        // The count is taken from the running plug-in, so the test does not depend on how many
        // tools the server offers.
        const qsizetype tools = connections.manager.runningPlugins().value(u"memory"_s)->tools().size();
        QVERIFY(listing.contains(u"### Connected\n- **Memory** (memory): %1 tools\n  - `mcp__memory__"_s.arg(tools)));
        // Services not yet connected show their id in backticks and connected ones do not, so this
        // proves that Memory left the available list.
        QVERIFY(!listing.contains(u"(`memory`)"_s));
    }

    // An approved e-mail request sets the e-mail tools' account from the
    // person's answer: password in the keyring, account in the settings.
    void approvedEmailSetsTheAccount()
    {
        PackagePrefix prefix;
        Connections connections(prefix);
        // The random part gives each run a keyring service of its own, apart from entries of other
        // runs.
        KeychainHelper keychain(u"com.tovimble.app.test.mcpemail."_s + QUuid::createUuid().toString(QUuid::WithoutBraces));
        // Shares the fixture's settings store, which is why the saved account can be read back
        // from there below.
        auto email = std::make_shared<EmailToolProvider>(EmailAccountConfig(), &connections.settings.store, keychain);
        connections.tool.setEmailProvider(email);
        const auto requestWith = [&](QHash<QString, QString> credentials) {
            connections.delegate.answer = MCPApprovalResult::approved(std::move(credentials));
            return connections.request(service(u"email"_s));
        };
        struct Refused {
            QHash<QString, QString> credentials;
            QString content;
        };
        // The first row lacks a password; the second names a custom provider with an IMAP host but
        // no SMTP host.
        const QList<Refused> refused = {
            {{{u"EMAIL_ADDRESS"_s, u"ada@example.org"_s}}, u"Email address and password are required."_s},
            {{{u"EMAIL_ADDRESS"_s, u"ada@example.org"_s}, {u"EMAIL_PASSWORD"_s, u"pw"_s}, {u"EMAIL_PROVIDER"_s, u"custom"_s},
              {u"IMAP_HOST"_s, u"imap.example.org"_s}},
             u"Incomplete email configuration. IMAP and SMTP hosts are required."_s},
        };
        for (const Refused& row : refused) {
            const ToolResultPayload result = requestWith(row.credentials);
            QCOMPARE(result.content, row.content);
            QVERIFY(result.isError);
            // A refusal must not leave a half-made account, and both rows use the same provider,
            // so a leftover would show.
            QVERIFY(!email->config().isConfigured());
        }

        ToolResultPayload result = requestWith({{u"EMAIL_ADDRESS"_s, u"ada@example.org"_s},
                                                {u"EMAIL_PASSWORD"_s, u"app pass"_s},
                                                {u"EMAIL_PROVIDER"_s, u"custom"_s},
                                                {u"IMAP_HOST"_s, u"imap.example.org"_s},
                                                {u"IMAP_PORT"_s, u"nine"_s},
                                                {u"SMTP_HOST"_s, u"smtp.example.org"_s}});
        // The e-mail tools keep their plain names, without the mcp__ prefix of plug-in tools.
        QCOMPARE(result.content, u"Email connected as ada@example.org via Custom (IMAP/SMTP). Available tools: email_list, "
                                 u"email_read, email_send, email_search, email_reply, email_folders"_s);
        QVERIFY(!result.isError);
        const EmailAccountConfig saved = connections.settings.store.settings().emailConfig;
        // The stored account and the one the provider uses must be the same.
        QCOMPARE(saved, email->config());
        // The port "nine" is no number and falls back to 993; SMTP_PORT was not given at all and
        // becomes 587.
        QCOMPARE(saved.imapPort, 993);
        QCOMPARE(saved.smtpPort, 587);
        QVERIFY(saved.useTLS);
        // The password is filed in the keyring under a name made from the address.
        QCOMPARE(keychain.readAPIKey(EmailAccountConfig::passwordKeyName(u"ada@example.org"_s)), std::optional<QString>(u"app pass"_s));

        // Remembers the count, since the refused requests and the accepted one have already put
        // their questions; the repeat must add none.
        const int asked = int(connections.delegate.asked.size());
        result = connections.request(service(u"email"_s));
        QVERIFY(result.content.startsWith(u"Email is already connected. Available tools: email_list"_s));
        QCOMPARE(connections.delegate.asked.size(), asked);
        QVERIFY(connections.tool.listConnections(u"c"_s).content.contains(
                u"### Connected\n- **Email** (email): 6 tools [ada@example.org]\n  - `email_list`\n"_s));
        // Deleting takes the full account name, which apiKeyAccount() builds from the key name
        // that readAPIKey() takes directly.
        keychain.delete_(KeychainHelper::apiKeyAccount(EmailAccountConfig::passwordKeyName(u"ada@example.org"_s)));
    }
};

TOVIMBLE_TEST(MCPConnectionToolTest)
#include "MCPConnectionToolTest.moc"
