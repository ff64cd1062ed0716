/*
 * Runs the pricing code over tables of cases: each _data() slot fills rows that the slot of the
 * same name fetches by column name and type. A model name is first resolved to a price row, then
 * token counts are turned into dollars by that row, and a call with no row is charged at a
 * fallback rate through a small CostGovernor subclass. Dollar texts and the table's JSON form are
 * checked on their own. The expected values rest on the built-in table, so a change to its rows or
 * prices has to be carried over here.
 */
#include "cost/CostGovernor.h"
#include "cost/PricingTable.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Prices and what one call costs, against the built-in table.
class PricingTableTest : public QObject {
    Q_OBJECT

private slots:
    // A stem is a row's name that the requested name starts with. The rows cover which stem wins,
    // what does not count as one, and which providers have no prices.
    void lookupMatchesExactlyOrByLongestStem_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("row");  // the row's model, empty when unpriced
        // Provider and model are both matched without regard to case: the provider is spelled
        // "openAI" in the other rows.
        QTest::newRow("exact, any case") << u"openai"_s << u"GPT-4"_s << u"gpt-4"_s;
        QTest::newRow("dated name takes its stem") << u"anthropic"_s << u"claude-sonnet-4-20250514"_s << u"claude-sonnet-4"_s;
        // gpt-4, gpt-4o and gpt-4o-mini all begin this name. Taking the first hit instead of the
        // longest could charge a small model at a larger one's price.
        QTest::newRow("longest stem first") << u"openAI"_s << u"gpt-4o-mini-2024-07-18"_s << u"gpt-4o-mini"_s;
        // The mini model resolves to the plain gpt-4o row here, because the longest stem among
        // this provider's own rows counts, not the one known under openAI.
        QTest::newRow("router stem") << u"openRouter"_s << u"openai/gpt-4o-mini"_s << u"openai/gpt-4o"_s;
        QTest::newRow("unknown model of a priced provider") << u"openAI"_s << u"o3-mini"_s << QString();
        // A shorter request is another model, never priced by a longer row.
        QTest::newRow("prefix of a row is not that row") << u"openAI"_s << u"gpt"_s << QString();
        QTest::newRow("infix of a row is not that row") << u"anthropic"_s << u"sonnet"_s << QString();
        QTest::newRow("stem inside, not at the start") << u"openAI"_s << u"ft:gpt-4o:acme"_s << QString();
        QTest::newRow("custom endpoint") << u"custom"_s << u"my-model"_s << QString();
        QTest::newRow("no provider") << u"none"_s << u"gpt-4o"_s << QString();
        // The same model name has a row under openAI, yet a provider's lookup stays within its own
        // rows.
        QTest::newRow("no cross-provider search") << u"deepseek"_s << u"gpt-4o"_s << QString();
        QTest::newRow("local model by stem") << u"ollama"_s << u"llama3.1:8b"_s << u"llama3.1"_s;
        // No shorter stem is returned: the row found carries the requested name in full.
        QTest::newRow("any local model is free") << u"lmStudio"_s << u"qwen2.5-7b"_s << u"qwen2.5-7b"_s;
    }
    void lookupMatchesExactlyOrByLongestStem()
    {
        QFETCH(QString, provider);
        QFETCH(QString, model);
        QFETCH(QString, row);
        const std::optional<ModelPricing> found = PricingTable::builtIn().lookup(provider, model);
        // An absent row is compared as an empty string, which is why the unpriced cases expect
        // QString().
        QCOMPARE(found ? found->model : QString(), row);
    }

    void callCost_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<qint64>("input");
        QTest::addColumn<qint64>("output");
        QTest::addColumn<qint64>("cacheRead");
        QTest::addColumn<qint64>("cacheWrite");
        QTest::addColumn<double>("cost");
        // The input count includes the cached tokens. At 3, 15, 0.30 and 3.75 dollars per million,
        // 1,000,000 - 200,000 - 100,000 leaves 700,000 plain tokens: 2.10 + 0.15 output + 0.06
        // read + 0.375 write = 2.685.
        QTest::newRow("cache prices of their own") << u"claude-sonnet-4"_s << qint64(1'000'000) << qint64(10'000)
                                                   << qint64(200'000) << qint64(100'000) << 2.685;
        // With no cache write price the input price of 2.50 applies: 35,000 plain tokens 0.0875,
        // 5,000 written 0.0125, 10,000 read at 1.25 0.0125 and 2,000 output at 10 0.02, together
        // 0.1325.
        QTest::newRow("cache write at the input price") << u"gpt-4o"_s << qint64(50'000) << qint64(2'000)
                                                        << qint64(10'000) << qint64(5'000) << 0.1325;
        // Plain input is held at zero when the cache counts exceed it. Otherwise 10 - 1,000,000
        // tokens would take about 2.50 off the 1.25 due.
        QTest::newRow("cache larger than the input") << u"gpt-4o"_s << qint64(10) << qint64(0) << qint64(1'000'000)
                                                     << qint64(0) << 1.25;
        QTest::newRow("negative counts are absent") << u"gpt-4o"_s << qint64(-5) << qint64(1'000'000) << qint64(-1)
                                                    << qint64(-1) << 10.0;
    }
    void callCost()
    {
        QFETCH(QString, model);
        QFETCH(qint64, input);
        QFETCH(qint64, output);
        QFETCH(qint64, cacheRead);
        QFETCH(qint64, cacheWrite);
        QFETCH(double, cost);
        const QString provider = model.startsWith(u"claude"_s) ? u"anthropic"_s : u"openAI"_s;
        // A model added to the cases must have a row under the provider chosen above, since the
        // result is dereferenced directly.
        const ModelPricing row = *PricingTable::builtIn().lookup(provider, model);
        QVERIFY(qAbs(row.cost(input, output, cacheRead, cacheWrite) - cost) < 1e-12);
    }

    void unpricedCallsCountAtTheFallbackRate()
    {
        // Only pricing() does anything here: it hands the governor the built-in table. The other
        // overrides are empty because callCost(), inherited from the base, is what is being
        // tested.
        struct Governor : CostGovernor {
            void resetTurnCost() override {}
            BudgetDecision checkBudget(const QUuid&) override { return {}; }
            BudgetDecision budgetDecision(const QUuid&) const override { return {}; }
            std::optional<ModelPricing> pricing(const QString& p, const QString& m) const override
            {
                return PricingTable::builtIn().lookup(p, m);
            }
            void record(const CostLedgerEntry&) override {}
        } governor;
        const CallCost unknown = governor.callCost(u"custom"_s, u"big-model"_s, 1'000'000, 1'000'000, 0, 0);
        QVERIFY(!unknown.priced);
        // One million tokens each way make the cost equal to the sum of the two prices per
        // million.
        QCOMPARE(unknown.usd, PricingTable::unpricedFallback().inputPerMTok + PricingTable::unpricedFallback().outputPerMTok);
        QVERIFY(unknown.usd > 0);
        const CallCost local = governor.callCost(u"ollama"_s, u"mistral"_s, 1'000'000, 1'000'000, 0, 0);
        // A free local call and an unknown one differ in this flag: zero dollars with priced set
        // means known to be free.
        QVERIFY(local.priced);
        QCOMPARE(local.usd, 0.0);
    }

    void formatUSD_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << u"$0"_s;
        // Below a cent the decimals grow to keep two significant digits, four for 0.0042 and six
        // for 0.0000123, and stop at eight, so 1e-12 shows as zeros.
        QTest::newRow("tiny") << 0.0042 << u"$0.0042"_s;
        QTest::newRow("tinier") << 0.0000123 << u"$0.000012"_s;
        QTest::newRow("tiniest shown") << 1e-12 << u"$0.00000000"_s;
        // From one cent up to a dollar there are three decimals, from a dollar on two.
        QTest::newRow("cent") << 0.01 << u"$0.010"_s;
        QTest::newRow("half") << 0.5 << u"$0.500"_s;
        QTest::newRow("one") << 1.0 << u"$1.00"_s;
        QTest::newRow("dollars") << 12.3456 << u"$12.35"_s;
        QTest::newRow("negative") << -5.0 << u"$-5.0000"_s;
    }
    void formatUSD()
    {
        QFETCH(double, amount);
        QFETCH(QString, text);
        QCOMPARE(CostGovernor::formatUSD(amount), text);
    }

    void tableRoundTripsAndRejectsIncompleteRows_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        // A cache price may be null, as the read price is, or left out, as the write price is.
        QTest::newRow("rows without cache prices")
            << R"({"version":2,"updatedAt":"2026-01-01T00:00:00Z","models":[{"provider":"openAI","model":"x","inputPerMTok":1,"outputPerMTok":2,"cacheReadPerMTok":null}]})"_ba
            << true;
        QTest::newRow("no version") << R"({"updatedAt":"2026-01-01T00:00:00Z","models":[]})"_ba << false;
        QTest::newRow("date not ISO")
            << R"({"version":2,"updatedAt":"yesterday","models":[]})"_ba << false;
        QTest::newRow("row without input price")
            << R"({"version":2,"updatedAt":"2026-01-01T00:00:00Z","models":[{"provider":"a","model":"b","outputPerMTok":2}]})"_ba
            << false;
        QTest::newRow("negative price")
            << R"({"version":2,"updatedAt":"2026-01-01T00:00:00Z","models":[{"provider":"a","model":"b","inputPerMTok":1,"outputPerMTok":2,"cacheReadPerMTok":-1}]})"_ba
            << false;
    }
    void tableRoundTripsAndRejectsIncompleteRows()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        try {
            const PricingTable table = PricingTable::fromJson(QJsonDocument::fromJson(json).object());
            QVERIFY(decodes);
            QCOMPARE(PricingTable::fromJson(table.toJson()), table);
            // Null must stay absent and not become 0, which would make cache reads free. A case
            // that decodes needs at least one row for first().
            QVERIFY(!table.models.first().cacheReadPerMTok);
        } catch (const std::exception&) {
            // Reaching this with a case marked as decoding means fromJson() threw on good input.
            QVERIFY(!decodes);
        }
        QCOMPARE(PricingTable::fromJson(PricingTable::builtIn().toJson()), PricingTable::builtIn());
        // Adding or removing a built-in row means changing this number too.
        QCOMPARE(PricingTable::builtIn().models.size(), 26);
    }
};

TOVIMBLE_TEST(PricingTableTest)
#include "PricingTableTest.moc"
