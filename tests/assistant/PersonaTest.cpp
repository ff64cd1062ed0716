/*
 * Checks the built-in expert personas against fixed expectations, then the text block a manager
 * produces for its active persona, and finally the JSON form of a persona. Tests that need a
 * particular persona look it up by id, then either hand it to a new PersonaManager and compare
 * promptBlock() in full, or pass it through toJson() and fromJson(). Each test builds its own
 * manager or JSON object, so none depends on what an earlier one left behind.
 */
#include "assistant/PersonaManager.h"
#include "core/JsonDecoding.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Returns a copy, so a test can change it without touching the built-in list. An unknown id yields
// a default-constructed persona instead of an error, so a mistyped id surfaces only in the
// caller's comparison.
ExpertPersona builtIn(const QString& id)
{
    for (const ExpertPersona& persona : ExpertPersona::builtIn()) {
        if (persona.id == id)
            return persona;
    }
    return {};
}

} // namespace

class PersonaTest : public QObject {
    Q_OBJECT

private slots:
    void theBuiltInPersonas()
    {
        const QList<ExpertPersona>& personas = ExpertPersona::builtIn();
        // Names, guardrail counts and allPersonaDomains() are matched to the personas by index, so
        // a reordering must be made in all of them. Index 2, for example, is "Health & Wellness
        // Advisor" with 3 guardrails.
        const QStringList expectedNames{
            u"Legal Advisor"_s,        u"Financial Advisor / CPA"_s, u"Health & Wellness Advisor"_s,
            u"Technical Architect"_s,  u"Marketing Strategist"_s,    u"HR Advisor"_s,
            u"Product Strategist"_s,   u"Data Scientist"_s,          u"Executive Coach"_s,
            u"Creative Director"_s,    u"Operations Manager"_s,      u"Security Advisor"_s,
        };
        const QList<int> guardrailCounts{2, 2, 3, 2, 2, 3, 2, 3, 2, 2, 2, 3};
        // Comes before the loop because a failed QCOMPARE leaves the test, which keeps at(i)
        // within the twelve expected entries.
        QCOMPARE(personas.size(), 12);
        for (qsizetype i = 0; i < personas.size(); ++i) {
            const ExpertPersona& persona = personas.at(i);
            QVERIFY(persona.domain == allPersonaDomains().at(size_t(i)));
            // The id is derived from the domain's text: "legal" gives "persona-legal", the form
            // the lookups by id rely on.
            QCOMPARE(persona.id, u"persona-"_s + toString(persona.domain));
            QCOMPARE(persona.name, expectedNames.at(i));
            QCOMPARE(persona.guardrails.size(), guardrailCounts.at(i));
            QVERIFY(persona.toolAccess.isEmpty());
            QVERIFY(!persona.knowledgeBasePath);
            QVERIFY(persona.isBuiltIn);
            const QString role = persona.name + u" persona. "_s;
            // Either article is accepted, so "an HR Advisor persona. " passes as well as "a Legal
            // Advisor persona. ". The id is printed on failure because the loop would not
            // otherwise tell which persona failed.
            QVERIFY2(persona.systemPromptAdditions.startsWith(u"You are operating as a "_s + role)
                         || persona.systemPromptAdditions.startsWith(u"You are operating as an "_s + role),
                     qPrintable(persona.id));
        }
        QCOMPARE(builtIn(u"persona-medical"_s).toolRestrictions,
                 (QStringList{u"payment_*"_s, u"order_*"_s, u"email_*"_s}));
        QCOMPARE(builtIn(u"persona-security"_s).memoryScopes.last(), u"encryption"_s);
        // QString::size() counts UTF-16 code units, not bytes. A wording change that alters the
        // length needs a new number here.
        QCOMPARE(builtIn(u"persona-data"_s).systemPromptAdditions.size(), 776);
        QVERIFY(builtIn(u"persona-data"_s).systemPromptAdditions.endsWith(
            u"Save charts and visualizations to /root/documents/ and describe them in-line."_s));
        QCOMPARE(builtIn(u"persona-hr"_s).guardrails.at(1),
                 u"Employment laws vary by jurisdiction — always ask which country/state applies before giving "
                 u"compliance-specific guidance."_s);
    }

    void aNewManagerHasTheBuiltInListAndNoActivePersona()
    {
        PersonaManager manager;
        QVERIFY(!manager.activePersona());
        QCOMPARE(manager.availablePersonas(), ExpertPersona::builtIn());
        // A null and an empty QString compare equal, so this asks only that the block has no text.
        QCOMPARE(manager.promptBlock(), QString());
    }

    void theLegalPersonasBlock()
    {
        PersonaManager manager;
        // The spy records only what is emitted after it is constructed, so it has to exist before
        // the persona is set.
        QSignalSpy changed(&manager, &PersonaManager::activePersonaChanged);
        manager.setActivePersona(builtIn(u"persona-legal"_s));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(manager.promptBlock(),
                 u"\n<active_persona name=\"Legal Advisor\" domain=\"legal\">\n"_s
                     + builtIn(u"persona-legal"_s).systemPromptAdditions
                     + u"\n\nGuardrails:\n"
                       u"- IMPORTANT: This is general legal information, NOT legal advice. Always recommend "
                       u"consulting a licensed attorney for actionable legal decisions.\n"
                       u"- Do not draft binding legal documents without clearly stating they require professional "
                       u"legal review.\n"
                       u"</active_persona>"_s);
    }

    void aCustomPersonaWithoutGuardrails()
    {
        ExpertPersona persona;
        persona.id = u"mine"_s;
        persona.name = u"The \"Quoted\" One"_s;
        persona.domain = PersonaDomain::custom;
        persona.systemPromptAdditions = u"Be brief."_s;
        PersonaManager manager;
        manager.setActivePersona(persona);
        // Without guardrails the heading is left out but both newlines after the additions stay,
        // hence the empty line before the closing tag. Quotes in the name become &quot;, which
        // keeps them from ending the attribute early.
        QCOMPARE(manager.promptBlock(),
                 u"\n<active_persona name=\"The &quot;Quoted&quot; One\" domain=\"custom\">\nBe brief.\n\n</active_persona>"_s);
        manager.setActivePersona(std::nullopt);
        QCOMPARE(manager.promptBlock(), QString());
    }

    void jsonRoundTrip()
    {
        ExpertPersona persona = builtIn(u"persona-operations"_s);
        QJsonObject json = persona.toJson();
        // QJsonObject::keys() is sorted, so this list is alphabetical. The unset knowledgeBasePath
        // must be absent, not written as null.
        QCOMPARE(json.keys(), (QStringList{u"domain"_s, u"guardrails"_s, u"id"_s, u"isBuiltIn"_s, u"memoryScopes"_s,
                                           u"name"_s, u"systemPromptAdditions"_s, u"toolAccess"_s,
                                           u"toolRestrictions"_s}));
        QCOMPARE(json.value("domain"_L1).toString(), u"operations"_s);
        QCOMPARE(ExpertPersona::fromJson(json), persona);

        // Repeats the round trip with the optional path set, since the first pass could not notice
        // a decoder that drops it.
        persona.knowledgeBasePath = u"/root/kb"_s;
        json = persona.toJson();
        QCOMPARE(json.value("knowledgeBasePath"_L1).toString(), u"/root/kb"_s);
        QCOMPARE(ExpertPersona::fromJson(json), persona);
    }

    // Each row changes one key of a valid persona and gives the exact message expected; an
    // Undefined value means the key is removed.
    void decodingFailures_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("message");
        // Domain names are case-sensitive: "legal" is a known one, "Legal" is not.
        QTest::newRow("unknown domain") << u"domain"_s << QJsonValue(u"Legal"_s)
                                        << u"domain: Unknown persona domain"_s;
        QTest::newRow("missing guardrails") << u"guardrails"_s << QJsonValue(QJsonValue::Undefined)
                                            << u"guardrails: required key is missing"_s;
        // The index in the message counts from zero: "a" at 0 is accepted and the number 3 at 1 is
        // reported.
        QTest::newRow("a scope that is no text") << u"memoryScopes"_s << QJsonValue(QJsonArray{u"a"_s, 3})
                                                 << u"memoryScopes[1]: expected a string"_s;
        QTest::newRow("missing isBuiltIn") << u"isBuiltIn"_s << QJsonValue(QJsonValue::Undefined)
                                           << u"isBuiltIn: required key is missing"_s;
    }
    void decodingFailures()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, message);
        // Starting from a complete, valid object makes the altered key the only possible cause of
        // the error.
        QJsonObject json = builtIn(u"persona-legal"_s).toJson();
        if (value.isUndefined())
            json.remove(key);
        else
            json.insert(key, value);
        try {
            ExpertPersona::fromJson(json);
            // Reached only when decoding succeeded, which would otherwise let the row pass without
            // checking a message.
            QFAIL("decoded");
        } catch (const JsonDecodeError& error) {
            QCOMPARE(error.message(), message);
        }
    }
};

TOVIMBLE_TEST(PersonaTest)
#include "PersonaTest.moc"
