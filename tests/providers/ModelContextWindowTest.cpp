/*
 * Checks which context window size is derived from a provider and a model name. The table holds
 * known names, names that match nothing and local servers, and the test makes one lookup for each
 * row.
 */
#include "providers/ModelContextWindow.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

class ModelContextWindowTest : public QObject {
    Q_OBJECT

private slots:
    void windowsComeFromTheModelName_data()
    {
        // The provider is stored as an int and cast back to the enum in the test.
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("model");
        QTest::addColumn<qint64>("window");
        QTest::newRow("claude") << int(ModelProvider::anthropic) << u"claude-sonnet-4-20250514"_s << qint64(200'000);
        // A vendor part before the slash and capital letters must not prevent the match.
        QTest::newRow("vendor part and case") << int(ModelProvider::openRouter) << u"Anthropic/Claude-3-5-Haiku"_s
                                              << qint64(200'000);
        // This name also contains "gpt-4", so the longer pattern has to win; otherwise the result
        // would be 8,000 instead of 128,000.
        QTest::newRow("gpt-4o before gpt-4") << int(ModelProvider::openAI) << u"gpt-4o-mini"_s << qint64(128'000);
        QTest::newRow("plain gpt-4") << int(ModelProvider::openAI) << u"gpt-4"_s << qint64(8'000);
        QTest::newRow("gemini 2") << int(ModelProvider::google) << u"gemini-2.0-flash"_s << qint64(1'000'000);
        QTest::newRow("deepseek") << int(ModelProvider::deepseek) << u"deepseek-chat"_s << qint64(64'000);
        // Unknown: a conservative figure, smaller still for local servers,
        // whose loaded window the model name does not tell.
        QTest::newRow("unknown cloud") << int(ModelProvider::custom) << u"house-model"_s << kUnknownCloudContextWindow;
        QTest::newRow("empty name") << int(ModelProvider::openAI) << QString() << kUnknownCloudContextWindow;
        QTest::newRow("local, known name") << int(ModelProvider::ollama) << u"llama3.1"_s << kUnknownLocalContextWindow;
        // The provider outranks the name: a name with "claude" in it gives 200,000 in the cloud
        // but the local figure here.
        QTest::newRow("local studio") << int(ModelProvider::lmStudio) << u"claude-lookalike"_s << kUnknownLocalContextWindow;
    }
    void windowsComeFromTheModelName()
    {
        QFETCH(int, provider);
        QFETCH(QString, model);
        QFETCH(qint64, window);
        QCOMPARE(modelContextWindow(ModelProvider(provider), model), window);
    }
};

TOVIMBLE_TEST(ModelContextWindowTest)
#include "ModelContextWindowTest.moc"
