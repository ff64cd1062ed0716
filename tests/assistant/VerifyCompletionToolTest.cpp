/*
 * Pins down three sides of the verification tool: how one claim's JSON decodes, which calls are
 * refused outright, and the exact text the model gets back. Argument tables are written as
 * single-quoted JSON, turned into tool parameters, then given either to the static decoder or to a
 * real tool that works through a gate. The gate's session serves as the witness that refused calls
 * checked nothing. Texts are compared whole, so a changed word, symbol or blank line in the tool's
 * output fails here.
 */
#include "agent/VerifyCompletionTool.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// JSON written with single quotes, to keep the tables readable.
QByteArray q(const char* json)
{
    // Each apostrophe becomes a double quote and there is no escape, so a claim value in these
    // tables can't contain an apostrophe.
    return QByteArray(json).replace('\'', '"');
}

ToolValueObject parameters(const QByteArray& json)
{
    // Malformed JSON gives an empty object instead of an error, so a typo in a table row shows up
    // as missing parameters.
    return toolValueObjectFromJson(QJsonDocument::fromJson(json).object());
}

AgentToolOutput run(VerifyCompletionTool& tool, const QByteArray& json)
{
    AgentToolInput input;
    input.toolName = u"verify_completion"_s;
    input.parameters = parameters(json);
    return awaitTask(tool.execute(input, CancelToken()));
}

} // namespace

// Qt Test runs each `_data` slot first, then calls the slot of the same name once per row it
// added.
class VerifyCompletionToolTest : public QObject {
    Q_OBJECT

private slots:
    void claimsAreDecodedStrictly_data()
    {
        QTest::addColumn<QByteArray>("claim");
        QTest::addColumn<QString>("summaryOrReason");
        QTest::newRow("file") << q("{'type': 'fileExists', 'path': 'a.txt', 'extra': 1}")
                              << u"fileExists(a.txt)"_s;
        // Type names match case-sensitively, and the reason quotes the type as it was sent.
        QTest::newRow("capital type") << q("{'type': 'FileExists', 'path': 'a'}")
                                      << u"unknown claim type 'FileExists'"_s;
        QTest::newRow("no type") << q("{'path': 'a'}") << u"missing 'type' discriminator"_s;
        QTest::newRow("empty substring") << q("{'type': 'fileContains', 'path': 'a', 'substring': ''}")
                                         << u"fileContains requires non-empty 'substring'"_s;
        // A number isn't turned into text; it gets the same reason as an empty path.
        QTest::newRow("numeric path") << q("{'type': 'fileContains', 'path': 3, 'substring': 'x'}")
                                      << u"fileContains requires non-empty 'path'"_s;
        // The spaces around `ls` survive, and the summary quotes the command so that they show.
        QTest::newRow("blank command kept") << q("{'type': 'commandSucceeds', 'cmd': ' ls '}")
                                            << u"commandSucceeds(\" ls \")"_s;
        QTest::newRow("url default status") << q("{'type': 'urlReturns', 'url': 'https://x.test/'}")
                                            << u"urlReturns(https://x.test/, 200)"_s;
        // The snake_case key is accepted too, and the fraction is cut off, not rounded: 404.9
        // gives 404.
        QTest::newRow("snake status") << q("{'type': 'urlReturns', 'url': 'u', 'status_code': 404.9}")
                                      << u"urlReturns(u, 404)"_s;
        // A status sent as text is neither parsed nor refused; the default of 200 applies.
        QTest::newRow("status as text") << q("{'type': 'urlReturns', 'url': 'u', 'statusCode': '404'}")
                                        << u"urlReturns(u, 200)"_s;
        // 1e300 is finite but fits no integer type, so the claim is refused instead of falling
        // back to 200.
        QTest::newRow("status out of range") << q("{'type': 'urlReturns', 'url': 'u', 'statusCode': 1e300}")
                                             << u"urlReturns requires a finite whole 'statusCode'"_s;
        QTest::newRow("snake test name") << q("{'type': 'testPasses', 'test_name': 'adds'}")
                                         << u"testPasses(adds)"_s;
        // Unlike a path or substring, the test name may be absent; the summary then has empty
        // parentheses.
        QTest::newRow("no test name") << q("{'type': 'testPasses'}") << u"testPasses()"_s;
    }
    void claimsAreDecodedStrictly()
    {
        QFETCH(QByteArray, claim);
        QFETCH(QString, summaryOrReason);
        const VerifyCompletionTool::ClaimDecodeResult decoded = VerifyCompletionTool::decodeClaim(parameters(claim));
        // A decode holds either a claim or a reason, and the row's single text is compared with
        // whichever is there.
        if (const Claim* decodedClaim = std::get_if<Claim>(&decoded))
            QCOMPARE(decodedClaim->summary(), summaryOrReason);
        else
            QCOMPARE(std::get<QString>(decoded), summaryOrReason);
    }

    void badCallsFailWithoutChecking_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no claims") << QByteArray("{}")
                                   << u"Missing required parameter: 'claims' (array of claim objects)."_s;
        QTest::newRow("claims as text") << q("{'claims': 'all good'}")
                                        << u"Missing required parameter: 'claims' (array of claim objects)."_s;
        QTest::newRow("empty") << q("{'claims': []}")
                               << u"No claims provided. Submit at least one claim that proves the task is done."_s;
        // Positions count from 0 in the submitted array. The valid claim at index 1 isn't named,
        // yet it isn't run either: one bad element refuses the whole call.
        QTest::newRow("every bad element named")
            << q("{'claims': [3, {'type': 'fileExists', 'path': 'a'}, {'path': 'b'}]}")
            << u"Could not decode claims:\nclaims[0]: not an object\nclaims[2]: missing 'type' discriminator"_s;
    }
    void badCallsFailWithoutChecking()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(QString, message);
        // Declared before the tool, which keeps a pointer to it, so the gate is destroyed last.
        VerificationGate gate;
        VerifyCompletionTool tool(&gate);
        // The session gives the final check a result list to inspect; had any claim been run, it
        // would not be empty.
        gate.beginSession(VerificationScope::chatTurn(), std::nullopt);
        const AgentToolOutput output = run(tool, arguments);
        QVERIFY(!output.success);
        QCOMPARE(output.error->code, u"PERMANENT"_s);
        QVERIFY(!output.error->retryable);
        QCOMPARE(output.error->message, message);
        QVERIFY(gate.activeSession()->results.isEmpty());
    }

    // A failed verification is a successful call whose text says FAILED.
    void theReportListsEveryClaim()
    {
        // With no bridge attached, the file claim can't be checked, and the second claim fails on
        // its URL scheme, so both outcomes are fixed without files or network.
        VerificationGate gate;
        VerifyCompletionTool tool(&gate);
        const AgentToolOutput output =
            run(tool, q("{'claims': [{'type': 'fileExists', 'path': 'a.txt'}, {'type': 'urlReturns', 'url': 'ftp://x'}]}"));
        QVERIFY(output.success);
        QCOMPARE(output.metadata.toolVersion, u"1.0.0"_s);
        // Claims are numbered from 1 here, while decode errors count from 0. Each failed claim
        // carries its detail on an indented line, and the closing advice follows the last one.
        QCOMPARE(output.data.textValue(),
                 u"Verification FAILED\nRan 2 claim(s); 0 passed, 2 failed.\n\n"
                 u"\u2717 1. fileExists(a.txt) \u2192 linux bridge unavailable\n"
                 u"    VerificationGate has no LinuxBridge; cannot check file existence.\n"
                 u"\u2717 2. urlReturns(ftp://x, 200) \u2192 address refused\n"
                 u"    URL scheme 'ftp' is not allowed \u2014 only http and https are supported\n\n"
                 u"overallPass=false. Fix the failing claims and call verify_completion again."_s);
        // A passed claim leaves its detail out, so "hidden" must not appear, and a passing report
        // has no closing advice.
        QCOMPARE(VerifyCompletionTool::renderOutput(
                     true, {{Claim::fileExists(u"a"_s), true, u"exists (1 bytes)"_s, u"hidden"_s}}),
                 u"Verification PASSED\nRan 1 claim(s); 1 passed, 0 failed.\n\n\u2713 1. fileExists(a) \u2192 exists (1 bytes)"_s);
    }

    void definitionAndLabel()
    {
        // The definition and the label need no gate, so a null one will do.
        VerifyCompletionTool tool(nullptr);
        const QJsonObject definition = tool.toolDefinitions(ToolDefinitionFormat::anthropic).first();
        QCOMPARE(definition.value(u"name"_s).toString(), u"verify_completion"_s);
        QCOMPARE(definition.value(u"input_schema"_s)[u"required"_s].toArray(), QJsonArray{u"claims"_s});
        // The label counts array elements without decoding them: two empty objects count as 2,
        // though neither is a valid claim.
        ToolCall call{u"1"_s, u"verify_completion"_s, parameters(q("{'claims': [{}, {}]}"))};
        QCOMPARE(tool.displayLabel(call), u"Verifying 2 claim(s)"_s);
        call.arguments = parameters(q("{'claims': {}}"));
        QCOMPARE(tool.displayLabel(call), u"Verifying 0 claim(s)"_s);
    }
};

// The class uses Q_OBJECT inside a .cpp, so its moc output has to be included after the class
// definition.
TOVIMBLE_TEST(VerifyCompletionToolTest)
#include "VerifyCompletionToolTest.moc"
