/*
 * Checks how an error text becomes advice for the user: a kind, a title, a message and an ordered
 * list of actions. One table feeds plain descriptions to the classifier, with many rows holding
 * words that point to two kinds, so that the order and strictness of its rules are fixed. A second
 * table starts from HTTP status and body and passes them through the provider layer first, as both
 * have to agree on the wording. The rest covers the rewording of status errors and how context and
 * technical detail are joined.
 */
#include "health/RecoveryError.h"
#include "providers/ProviderHttpErrors.h"

#include "TestRegistry.h"

#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(RecoveryError::Kind)

class RecoveryErrorTest : public QObject {
    Q_OBJECT

private slots:
    // Most rows are near misses or ties, so changing a rule or its place in the order should break
    // a row named after the case.
    void classifyTakesTheFirstRuleThatHits_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<RecoveryError::Kind>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("actions");
        const QStringList auth{u"retry"_s, u"editConfig"_s, u"switchProvider"_s, u"copyDebugReport"_s};
        const QStringList network{u"retry"_s, u"editConfig"_s, u"copyDebugReport"_s};
        // Unknown errors offer the same actions as network errors, so for these rows only the kind
        // and the title tell the two apart.
        const QStringList unknown = network;
        using K = RecoveryError::Kind;
        const QStringList rate{u"retry"_s, u"copyDebugReport"_s};
        const QStringList server{u"retry"_s, u"switchProvider"_s, u"copyDebugReport"_s};
        QTest::newRow("API key") << u"Invalid API key provided"_s << K::authError << u"Authentication Failed"_s << auth;
        QTest::newRow("403 anywhere") << u"HTTP 403"_s << K::authError << u"Authentication Failed"_s << auth;
        // 94015 contains the digits 401, but a status code only counts when it stands as a number
        // of its own.
        QTest::newRow("401 inside a longer number") << u"request id 94015 failed"_s << K::unknown
                                                    << u"Something Went Wrong"_s << unknown;
        QTest::newRow("lower-case unauthorized") << u"unauthorized"_s << K::authError << u"Authentication Failed"_s << auth;
        QTest::newRow("not found") << u"file not found"_s << K::modelError << u"Model Not Available"_s << auth;
        // Both the word network and the number 404 are present. The network rule has to be tried
        // first, or the user would be sent to change the model.
        QTest::newRow("network before 404") << u"network error 404"_s << K::networkError << u"Connection Failed"_s
                                            << network;
        // The word model appears twice, yet nothing says that it is missing, so the word alone
        // must not choose the model advice.
        QTest::newRow("a model that is only mentioned")
            << u"The model returned an unexpected response format. Try again or switch models."_s << K::unknown
            << u"Something Went Wrong"_s << unknown;
        QTest::newRow("rate limit error") << u"rate_limit_error"_s << K::providerError << u"Rate Limited"_s << rate;
        // The word generate contains rate, so the rule has to look for whole words. The row above
        // shows that an underscore does end a word here.
        QTest::newRow("rate inside a word") << u"Could not generate a summary"_s << K::unknown << u"Something Went Wrong"_s
                                            << unknown;
        QTest::newRow("timed out") << u"The request timed out."_s << K::networkError << u"Connection Failed"_s << network;
        // This is the sentence the provider probe gives for a request past its limit. It holds
        // neither timeout nor timed out and so needs matching of its own.
        QTest::newRow("past its time limit") << u"The request took longer than its time limit."_s << K::networkError
                                             << u"Connection Failed"_s << network;
        // The text mentions the API but is about reaching it, so it must not be taken for a key
        // problem.
        QTest::newRow("our own unreachable API")
            << u"Could not reach the API. Check your internet connection and try again.\n(Connection refused)"_s
            << K::networkError << u"Connection Failed"_s << network;
        QTest::newRow("Linux VM") << u"The Linux VM stopped"_s << K::vmError << u"VM Error"_s
                                  << QStringList{u"retry"_s, u"restartVM"_s, u"copyDebugReport"_s};
        // LVM ends in VM, but only the word on its own stands for the virtual machine.
        QTest::newRow("VM inside a word") << u"LVM volume busy"_s << K::unknown << u"Something Went Wrong"_s << unknown;
        QTest::newRow("lower-case mcp") << u"mcp server exited"_s << K::pluginError << u"Plugin Error"_s
                                        << QStringList{u"retry"_s, u"disablePlugin"_s, u"copyDebugReport"_s};
        QTest::newRow("Plugin capitalised") << u"Plugin crashed"_s << K::pluginError << u"Plugin Error"_s
                                            << QStringList{u"retry"_s, u"disablePlugin"_s, u"copyDebugReport"_s};
        // The kind is the one used for a rejected key, but the title differs, because here there
        // is nothing yet to reject.
        QTest::newRow("nothing set up") << u"No model configured. Open Settings → Model tab to add an API key."_s
                                        << K::authError << u"Provider Not Set Up"_s << auth;
        // The path holds VM, Linux and not found, each of which could set off another rule. The
        // storage rule has to win over them, and it offers no retry.
        QTest::newRow("a feature that could not start, its path naming a VM")
            << u"Custom tools could not start: their folder /home/VM/Linux not found/CustomTools cannot be read."_s
            << K::storageError << u"Feature Unavailable"_s << QStringList{u"openSettings"_s, u"copyDebugReport"_s};
        QTest::newRow("empty") << QString() << K::unknown << u"Something Went Wrong"_s << unknown;
        // The words model and rate stand in the server's own message. The leading status has to
        // decide first; otherwise this would read as a missing model or a rate limit.
        QTest::newRow("server error before the words in its body")
            << u"Status 500: {\"error\":{\"message\":\"model crashed at rate 3\"}}"_s << K::providerError
            << u"Model Server Error"_s << server;
    }

    // The texts the chat really shows for providers' failures: their error
    // bodies as the provider layer words them.
    void providerFailuresGetTheirAdvice_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("title");
        // A missing file stops the whole run, because an empty body would otherwise be classified
        // as if the provider had sent it.
        auto recorded = [](const char* name) {
            QFile file(QStringLiteral(TOVIMBLE_PROVIDER_RECORDINGS "/gemini/stream/") + QString::fromLatin1(name));
            if (!file.open(QIODevice::ReadOnly))
                qFatal("missing recording %s", name);
            return file.readAll();
        };
        // The status is a plain 400 and not 401 or 403, so the advice has to come from the words
        // in the body.
        QTest::newRow("gemini: key not valid") << 400 << recorded("firebase-test-data__vertexai__streaming-failure-api-key.sse")
                                               << u"Authentication Failed"_s;
        QTest::newRow("gemini: unknown model")
            << 404 << recorded("firebase-test-data__vertexai__streaming-failure-unknown-model.sse")
            << u"Model Not Available"_s;
        QTest::newRow("gemini: invalid argument")
            << 400 << recorded("firebase-test-data__googleai__streaming-failure-image-rejected.sse")
            << u"Something Went Wrong"_s;
        QTest::newRow("gemini: location not supported")
            << 400 << recorded("firebase-test-data__vertexai__streaming-failure-http-error.sse") << u"Something Went Wrong"_s;
        // The providers' documented error bodies.
        QTest::newRow("openai: rate limit naming the model")
            << 429
            << QByteArray(R"({"error":{"message":"Rate limit reached for gpt-4o in organization org-x on tokens per min (TPM): Limit 30000, Used 29000, Requested 2000.","type":"tokens","param":null,"code":"rate_limit_exceeded"}})")
            << u"Rate Limited"_s;
        // The same 429 as the row before, but waiting won't help with a used-up quota, so the body
        // has to override what the status suggests.
        QTest::newRow("openai: quota")
            << 429
            << QByteArray(R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})")
            << u"Quota Exceeded"_s;
        QTest::newRow("openai: no such model")
            << 404
            << QByteArray(R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})")
            << u"Model Not Available"_s;
        QTest::newRow("anthropic: rejected key")
            << 401 << QByteArray(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})")
            << u"Authentication Failed"_s;
        // 529 isn't a standard status code; it still has to count as trouble on the server's side.
        QTest::newRow("anthropic: overloaded")
            << 529 << QByteArray(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")
            << u"Model Server Error"_s;
        QTest::newRow("anthropic: rate limit")
            << 429
            << QByteArray(R"({"type":"error","error":{"type":"rate_limit_error","message":"This request would exceed the rate limit for your organization of 50 requests per minute for claude-sonnet-4-20250514."}})")
            << u"Rate Limited"_s;
        QTest::newRow("anthropic: model not found")
            << 404 << QByteArray(R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-x"}})")
            << u"Model Not Available"_s;
        // Sent as a 400 invalid request, although the cause is billing. Going by the status or the
        // error type would give the general title.
        QTest::newRow("anthropic: out of credit")
            << 400
            << QByteArray(R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit balance is too low to access the Anthropic API. Please go to Plans & Billing to upgrade or purchase credits."}})")
            << u"Quota Exceeded"_s;
        // The message has a model name, tokens and a maximum in it, but it is neither a missing
        // model nor a rate limit, so it must stay with the general title.
        QTest::newRow("anthropic: too many tokens for the model")
            << 400
            << QByteArray(R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: 100000 > 64000, which is the maximum allowed number of output tokens for claude-sonnet-4-20250514"}})")
            << u"Something Went Wrong"_s;
        // Here error is a plain string and not an object with a message inside, so the body has to
        // be read in both shapes.
        QTest::newRow("ollama: model not pulled")
            << 404 << QByteArray("{\"error\":\"model \\\"llama9\\\" not found, try pulling it first\"}") << u"Model Not Available"_s;
    }

    void providerFailuresGetTheirAdvice()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, title);
        // The status and body first become the error the chat would get, and that error is
        // classified. Calling the classifier on the raw body would miss a change in the provider
        // layer's wording.
        const AssistantServiceError failure = providerStatusError(status, body);
        const RecoveryError error = RecoveryError::classify(failure, QString());
        QCOMPARE(error.title, title);
        // Whatever the title, these failures offer a retry first and the debug report last; the
        // actions in between depend on the kind and are checked in the other table.
        QVERIFY(error.availableActions.first() == RecoveryAction::retry);
        QVERIFY(error.availableActions.last() == RecoveryAction::copyDebugReport);
    }

    void classifyTakesTheFirstRuleThatHits()
    {
        QFETCH(QString, description);
        QFETCH(RecoveryError::Kind, kind);
        QFETCH(QString, title);
        QFETCH(QStringList, actions);
        const RecoveryError error = RecoveryError::classify(description, u"Technical(detail)"_s, QString());
        QVERIFY(error.kind == kind);
        QCOMPARE(error.title, title);
        QStringList names;
        for (RecoveryAction action : error.availableActions)
            names.append(toString(action));
        // The lists are compared in order, since the sequence of the actions is part of what is
        // promised.
        QCOMPARE(names, actions);
        // An unrecognised error keeps its own text as the message, even an empty one. The known
        // kinds only have to say something.
        if (kind == RecoveryError::Kind::unknown)
            QCOMPARE(error.message, description);
        else
            QVERIFY(!error.message.isEmpty());
    }

    // A status error reads as words, with the server's own message taken
    // out of its JSON; other texts are left as they are.
    void statusErrorsReadAsWords_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("message");
        // The message is lifted out of the nested object, the status picks the opening words and a
        // full stop is added: 500 with boom ends in (HTTP 500): boom.
        QTest::newRow("500, nested message") << u"Status 500: {\"error\":{\"message\":\"boom\",\"type\":\"x\"}}"_s
                                            << u"The model server had an internal error (HTTP 500): boom."_s;
        QTest::newRow("503, plain error") << u"Status 503: {\"error\":\"overloaded\"}"_s
                                          << u"The model server is overloaded or down (HTTP 503): overloaded."_s;
        // A body that isn't JSON is used as it stands after the colon.
        QTest::newRow("400, text body") << u"Status 400: bad things"_s
                                        << u"The model server refused the request (HTTP 400): bad things."_s;
        // With no body the colon goes too, so the sentence ends right after the status in
        // brackets.
        QTest::newRow("502, no body") << u"Status 502: "_s << u"The model server's gateway failed (HTTP 502)."_s;
        QTest::newRow("not a status") << u"Something broke"_s << u"Something broke"_s;
    }
    void statusErrorsReadAsWords()
    {
        QFETCH(QString, description);
        QFETCH(QString, message);
        QCOMPARE(RecoveryError::classify(description, QString(), QString()).message, message);
    }

    // The raw detail is the context, a line break and the technical text. With an empty context
    // the line break stays, so the detail then begins with one.
    void theDetailFollowsTheContextAndEveryRecordIsNew()
    {
        const RecoveryError first = RecoveryError::classify(u"boom"_s, u"E(boom)"_s, QString());
        // The fallback word turns a missing detail into a readable mismatch, where reading the
        // empty optional directly would be undefined behaviour.
        QCOMPARE(first.rawDetail.value_or(u"absent"_s), u"\nE(boom)"_s);
        const RecoveryError second = RecoveryError::classify(u"boom"_s, u"E(boom)"_s, u"while saving"_s);
        QCOMPARE(second.rawDetail.value_or(u"absent"_s), u"while saving\nE(boom)"_s);
        // Both records come from the same description, so the id can't be derived from the text.
        QVERIFY(first.id != second.id);
        QVERIFY(!first.id.isNull());

        // The overload for exceptions has to classify by the text of what(), which is also kept in
        // the raw detail.
        const std::runtime_error thrown("The Linux VM stopped");
        const RecoveryError fromException = RecoveryError::classify(thrown, QString());
        QVERIFY(fromException.kind == RecoveryError::Kind::vmError);
        QVERIFY(fromException.rawDetail->contains(u"The Linux VM stopped"_s));
    }
};

TOVIMBLE_TEST(RecoveryErrorTest)
#include "RecoveryErrorTest.moc"
