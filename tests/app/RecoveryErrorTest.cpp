#include "health/RecoveryError.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(RecoveryError::Kind)

class RecoveryErrorTest : public QObject {
    Q_OBJECT

private slots:
    void classifyTakesTheFirstRuleThatHits_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<RecoveryError::Kind>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("actions");
        const QStringList auth{u"retry"_s, u"editConfig"_s, u"switchProvider"_s, u"copyDebugReport"_s};
        const QStringList network{u"retry"_s, u"editConfig"_s, u"copyDebugReport"_s};
        const QStringList unknown = network;
        using K = RecoveryError::Kind;
        QTest::newRow("API key") << u"Invalid API key provided"_s << K::authError << u"Authentication Failed"_s << auth;
        QTest::newRow("403 anywhere") << u"HTTP 403"_s << K::authError << u"Authentication Failed"_s << auth;
        QTest::newRow("401 inside a number") << u"id 94015"_s << K::authError << u"Authentication Failed"_s << auth;
        QTest::newRow("lower-case unauthorized") << u"unauthorized"_s << K::unknown << u"Something Went Wrong"_s << unknown;
        QTest::newRow("not found") << u"file not found"_s << K::modelError << u"Model Not Available"_s << auth;
        QTest::newRow("network before 429") << u"network error 429"_s << K::networkError << u"Connection Failed"_s << network;
        QTest::newRow("model before 429") << u"model busy 429"_s << K::modelError << u"Model Not Available"_s << auth;
        QTest::newRow("rate limit error") << u"rate_limit_error"_s << K::providerError << u"Rate Limited"_s
                                          << QStringList{u"retry"_s, u"copyDebugReport"_s};
        QTest::newRow("Rate with a capital") << u"Rate Limited"_s << K::unknown << u"Something Went Wrong"_s << unknown;
        QTest::newRow("timed out") << u"the request timed out"_s << K::unknown << u"Something Went Wrong"_s << unknown;
        QTest::newRow("Network capitalised") << u"Network down"_s << K::unknown << u"Something Went Wrong"_s << unknown;
        QTest::newRow("Linux VM") << u"The Linux VM stopped"_s << K::vmError << u"VM Error"_s
                                  << QStringList{u"retry"_s, u"restartVM"_s, u"copyDebugReport"_s};
        QTest::newRow("lower-case mcp") << u"mcp server exited"_s << K::pluginError << u"Plugin Error"_s
                                        << QStringList{u"retry"_s, u"disablePlugin"_s, u"copyDebugReport"_s};
        QTest::newRow("Plugin capitalised") << u"Plugin crashed"_s << K::unknown << u"Something Went Wrong"_s << unknown;
        QTest::newRow("empty") << QString() << K::unknown << u"Something Went Wrong"_s << unknown;
        QTest::newRow("server error before the words in its body")
            << u"Status 500: {\"error\":{\"message\":\"model crashed at rate 3\"}}"_s << K::providerError
            << u"Model Server Error"_s << QStringList{u"retry"_s, u"switchProvider"_s, u"copyDebugReport"_s};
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
        QCOMPARE(names, actions);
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
        QTest::newRow("500, nested message") << u"Status 500: {\"error\":{\"message\":\"boom\",\"type\":\"x\"}}"_s
                                            << u"The model server had an internal error (HTTP 500): boom."_s;
        QTest::newRow("503, plain error") << u"Status 503: {\"error\":\"overloaded\"}"_s
                                          << u"The model server is overloaded or down (HTTP 503): overloaded."_s;
        QTest::newRow("400, text body") << u"Status 400: bad things"_s
                                        << u"The model server refused the request (HTTP 400): bad things."_s;
        QTest::newRow("502, no body") << u"Status 502: "_s << u"The model server's gateway failed (HTTP 502)."_s;
        QTest::newRow("not a status") << u"Something broke"_s << u"Something broke"_s;
    }
    void statusErrorsReadAsWords()
    {
        QFETCH(QString, description);
        QFETCH(QString, message);
        QCOMPARE(RecoveryError::classify(description, QString(), QString()).message, message);
    }

    void theDetailFollowsTheContextAndEveryRecordIsNew()
    {
        const RecoveryError first = RecoveryError::classify(u"boom"_s, u"E(boom)"_s, QString());
        QCOMPARE(first.rawDetail.value_or(u"absent"_s), u"\nE(boom)"_s);
        const RecoveryError second = RecoveryError::classify(u"boom"_s, u"E(boom)"_s, u"while saving"_s);
        QCOMPARE(second.rawDetail.value_or(u"absent"_s), u"while saving\nE(boom)"_s);
        QVERIFY(first.id != second.id);
        QVERIFY(!first.id.isNull());

        const std::runtime_error thrown("The Linux VM stopped");
        const RecoveryError fromException = RecoveryError::classify(thrown, QString());
        QVERIFY(fromException.kind == RecoveryError::Kind::vmError);
        QVERIFY(fromException.rawDetail->contains(u"The Linux VM stopped"_s));
    }
};

TOVIMBLE_TEST(RecoveryErrorTest)
#include "RecoveryErrorTest.moc"
