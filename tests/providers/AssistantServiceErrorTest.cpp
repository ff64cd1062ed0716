/*
 * Checks the texts that assistant errors show to the user and the data the error object carries
 * beside them. The table builds each error through its factory function and stores the finished
 * description, so the test itself only compares two strings. A separate test covers what(), the
 * detail, the code and the retry delay.
 */
#include "providers/AssistantServiceError.h"

#include "TestRegistry.h"

#include <QTest>

class AssistantServiceErrorTest : public QObject {
    Q_OBJECT

private slots:
    // Fills the table for userTexts(), which Qt Test runs once for each row. The descriptions are
    // made here, while the rows are built.
    void userTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // An API error shows its detail unchanged, with no sentence around it.
        QTest::newRow("api") << AssistantServiceError::apiError(QStringLiteral("Status 500: boom")).errorDescription()
                             << QStringLiteral("Status 500: boom");
        // An empty detail gives an empty text; no general wording takes its place.
        QTest::newRow("empty api") << AssistantServiceError::apiError(QString()).errorDescription() << QString();
        // The advice comes first and the technical detail follows on its own line in brackets.
        QTest::newRow("network") << AssistantServiceError::networkError(QStringLiteral("Non-HTTP response")).errorDescription()
                                 << QStringLiteral("Could not reach the API. Check your internet connection and try "
                                                   "again.\n(Non-HTTP response)");
        QTest::newRow("decoding") << AssistantServiceError::decodingError(QStringLiteral("Bad response")).errorDescription()
                                  << QStringLiteral("The model returned an unexpected response format. Try again or "
                                                    "switch models.\n(Bad response)");
        // Amounts get two decimals, so 5.004 reads as $5.00 and both figures look equal.
        QTest::newRow("blocked") << AssistantServiceError::budgetBlocked(QStringLiteral("daily"), 5, 5.004).errorDescription()
                                 << QStringLiteral("Spending limit reached for daily ($5.00 / $5.00). Go to Settings → "
                                                   "Diagnostics → Budget & Cost to raise the cap.");
        // The first figure is the amount spent, the second the cap: 1.234 becomes $1.23 of $1.00.
        QTest::newRow("paused rounds") << AssistantServiceError::budgetPaused(QStringLiteral("conversation"), 1.234, 1.0)
                                              .errorDescription()
                                       << QStringLiteral("Spending limit hit for conversation ($1.23 / $1.00). Click "
                                                         "Retry to continue, or adjust in Settings → Diagnostics → "
                                                         "Budget & Cost.");
        // Two decimals would show both amounts as $0.00, so figures below a cent get four: 0.001
        // becomes $0.0010.
        QTest::newRow("paused under a cent") << AssistantServiceError::budgetPaused(QStringLiteral("daily"), 0.0042, 0.001)
                                                    .errorDescription()
                                             << QStringLiteral("Spending limit hit for daily ($0.0042 / $0.0010). Click "
                                                               "Retry to continue, or adjust in Settings → Diagnostics → "
                                                               "Budget & Cost.");
        // Thousands are cut, not rounded: 12999 gives 12k.
        QTest::newRow("task tokens truncate") << AssistantServiceError::taskTokenExceeded(QStringLiteral("standard"), 12999, 10000)
                                                     .errorDescription()
                                              << QStringLiteral("Token limit reached for this standard task (12k / "
                                                                "10k tokens). Start a new conversation to reset.");
        // 999 tokens above the limit still read as 2000k, the same as the limit. There is no
        // larger unit for millions.
        QTest::newRow("monthly") << AssistantServiceError::monthlyTokenExceeded(2'000'999, 2'000'000).errorDescription()
                                 << QStringLiteral("Monthly token limit reached (2000k / 2000k tokens). Resets "
                                                   "automatically next month, or adjust in Settings.");
        QTest::newRow("no model") << AssistantServiceError::noModelConfigured().errorDescription()
                                  << QStringLiteral("No model configured. Open Settings → Model tab to add an API key.");
        QTest::newRow("cancelled") << AssistantServiceError::cancelled().errorDescription() << QStringLiteral("Cancelled.");
    }
    void userTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // what() must give the same text as errorDescription(), as UTF-8, so code that catches a plain
    // std::exception shows the user's wording. The detail stays available without the sentence
    // around it.
    void whatCarriesTheUserText()
    {
        const AssistantServiceError error = AssistantServiceError::networkError(QStringLiteral("x"));
        QVERIFY(error.code() == AssistantServiceErrorCode::networkError);
        QCOMPARE(QString::fromUtf8(error.what()), error.errorDescription());
        QCOMPARE(error.detail(), QStringLiteral("x"));
        QVERIFY(!error.retryAfterSeconds().has_value());
        // The error is const and has no delay of its own, so the delay is read from what
        // withRetryAfter() returns.
        QCOMPARE(error.withRetryAfter(20).retryAfterSeconds(), std::optional<double>(20));
    }
};

TOVIMBLE_TEST(AssistantServiceErrorTest)
#include "AssistantServiceErrorTest.moc"
