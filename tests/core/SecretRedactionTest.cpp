// The shared rules against tokens of the formats services document, made
// at random as the services make them: every one must go, whatever letters
// it happens to hold, and the text around it must stay.
#include "core/SecretRedaction.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString kAlphanumeric = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"_s;
const QString kLetters = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"_s;
const QString kUrlSafe = kAlphanumeric + u"_-"_s;
const QString kBase64 = kAlphanumeric + u"+/"_s;
const QString kLowerHex = u"0123456789abcdef"_s;
const QString kBech32 = u"QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L"_s;

QString randomRun(QRandomGenerator& random, const QString& alphabet, int length)
{
    QString run;
    for (int i = 0; i < length; ++i)
        run += alphabet.at(random.bounded(int(alphabet.size())));
    return run;
}

// One format: the text around a token and how to make the token's parts.
// `%1` in the template stands for the secret part, made from its pieces.
struct TokenFormat {
    const char* name;
    QString before;  // the fixed text in front of the secret part
    QList<std::pair<QString, int>> pieces;  // alphabet and length of each part, joined by `joiner`
    QString joiner;
    QString after;   // fixed text after it (a base64 pad)
};

QList<TokenFormat> tokenFormats()
{
    return {
        {"Hugging Face", u"hf_"_s, {{kLetters, 34}}, {}, {}},
        {"Hugging Face organisation", u"api_org_"_s, {{kLetters, 34}}, {}, {}},
        {"GitLab personal token", u"glpat-"_s, {{kUrlSafe, 20}}, {}, {}},
        {"GitLab deploy token", u"gldt-"_s, {{kUrlSafe, 20}}, {}, {}},
        {"Stripe live secret", u"sk_live_"_s, {{kAlphanumeric, 24}}, {}, {}},
        {"Stripe long live secret", u"sk_live_"_s, {{kAlphanumeric, 99}}, {}, {}},
        {"Stripe restricted", u"rk_live_"_s, {{kAlphanumeric, 24}}, {}, {}},
        {"Stripe test secret", u"sk_test_"_s, {{kAlphanumeric, 24}}, {}, {}},
        {"Stripe webhook secret", u"whsec_"_s, {{kAlphanumeric, 32}}, {}, {}},
        {"npm", u"npm_"_s, {{kAlphanumeric, 36}}, {}, {}},
        {"PyPI", u"pypi-AgEIcHlwaS5vcmc"_s, {{kUrlSafe, 70}}, {}, {}},
        {"Docker Hub", u"dckr_pat_"_s, {{kUrlSafe, 27}}, {}, {}},
        {"GitHub", u"ghp_"_s, {{kAlphanumeric, 36}}, {}, {}},
        {"Groq", u"gsk_"_s, {{kAlphanumeric, 52}}, {}, {}},
        {"Google client secret", u"GOCSPX-"_s, {{kUrlSafe, 28}}, {}, {}},
        {"Google OAuth access token", u"ya29."_s, {{kUrlSafe, 120}}, {}, {}},
        {"Telegram bot", u"7123456789:AA"_s, {{kUrlSafe, 33}}, {}, {}},
        {"SendGrid", u"SG."_s, {{kUrlSafe, 22}, {kUrlSafe, 43}}, u"."_s, {}},
        {"Discord bot", u"M"_s, {{kUrlSafe, 25}, {kUrlSafe, 6}, {kUrlSafe, 38}}, u"."_s, {}},
        {"Slack webhook", u"https://hooks.slack.com/services/T"_s,
         {{kAlphanumeric.left(36), 10}, {kAlphanumeric.left(36), 10}, {kAlphanumeric, 24}}, u"/"_s, {}},
        {"Azure storage account key", u"DefaultEndpointsProtocol=https;AccountName=shop;AccountKey="_s,
         {{kBase64, 86}}, {}, u"=="_s},
        {"Azure client secret", u"8Xk"_s, {{u"0123456789"_s, 1}, {kUrlSafe, 34}}, u"Q~"_s, {}},
        {"age secret key", u"AGE-SECRET-KEY-1"_s, {{kBech32, 58}}, {}, {}},
        {"DigitalOcean", u"dop_v1_"_s, {{kLowerHex, 64}}, {}, {}},
        {"Vault", u"hvs."_s, {{kUrlSafe, 90}}, {}, {}},
        {"Shopify", u"shpat_"_s, {{kLowerHex, 32}}, {}, {}},
        {"Replicate", u"r8_"_s, {{kAlphanumeric, 37}}, {}, {}},
        {"Linear", u"lin_api_"_s, {{kAlphanumeric, 40}}, {}, {}},
    };
}

} // namespace

class SecretRedactionTest : public QObject {
    Q_OBJECT

private slots:
    void documentedTokenFormatsGoWhateverTheyHold_data()
    {
        QTest::addColumn<int>("index");
        const QList<TokenFormat> formats = tokenFormats();
        for (int i = 0; i < formats.size(); ++i)
            QTest::newRow(formats.at(i).name) << i;
    }
    void documentedTokenFormatsGoWhateverTheyHold()
    {
        QFETCH(int, index);
        const TokenFormat format = tokenFormats().at(index);
        QRandomGenerator random(quint32(7919 * (index + 1)));
        QStringList leaks;
        for (int i = 0; i < 500; ++i) {
            QStringList parts;
            for (const auto& [alphabet, length] : format.pieces)
                parts.append(randomRun(random, alphabet, length));
            const QString secret = parts.join(format.joiner);
            const QString text = u"ran with "_s + format.before + secret + format.after + u" then stopped"_s;
            const QString out = SecretRedaction::redacted(text);
            // The longest secret-looking piece must be gone, and the words around it kept.
            QString longest;
            for (const QString& part : parts)
                longest = part.size() > longest.size() ? part : longest;
            if (out.contains(longest) || !out.startsWith(u"ran with "_s) || !out.endsWith(u" then stopped"_s)
                || !SecretRedaction::containsCredential(text))
                leaks.append(out);
        }
        QVERIFY2(leaks.isEmpty(), qPrintable(QString::number(leaks.size()) + u" of 500, e.g. "_s + leaks.value(0)));
    }

    void ordinaryTextStaysWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("library names") << u"from huggingface_hub import hf_hub_download; npm_config_cache=~/.npm"_s;
        QTest::newRow("mode names") << u"set sk_live_mode and rk_test_suite to true"_s;
        QTest::newRow("GitLab words") << u"create a glpat token in the GitLab settings"_s;
        QTest::newRow("an address with a signature word") << u"https://example.com/docs?page=sig-verification"_s;
        QTest::newRow("a database's primary key") << u"the primary key: id, the foreign key: user_id"_s;
        QTest::newRow("a time") << u"meet at 10:30 in room 1234567:AB"_s;
        QTest::newRow("version strings") << u"Qt 6.4.2, build 2024.05.17-rc1, python3.11"_s;
    }
    void ordinaryTextStaysWhole()
    {
        QFETCH(QString, text);
        QCOMPARE(SecretRedaction::redacted(text), text);
    }

    void aRecordKeepsItsIdentifiersAndLosesItsSecrets()
    {
        const QString key = u"ghp_16C7e42F292c6912E7710c838347Ae178B4a"_s;
        const QJsonObject record{
            {u"id"_s, u"toolu_01A09q90qw90lq917835lq9X"_s},
            {u"toolCallID"_s, u"call_a1b2c3d4e5f6a7b8c9d0e1f2"_s},
            {u"content"_s, u"token "_s + key},
            {u"apiKeyId"_s, key},
            {u"calls"_s, QJsonArray{QJsonObject{{u"turnId"_s, u"8f14e45fceea167a5a36dedd4bea2543"_s},
                                                {u"arguments"_s, QJsonObject{{u"password"_s, u"hunter2"_s}}}}}},
        };
        const QJsonObject redacted = SecretRedaction::redactedRecord(record).toObject();
        QCOMPARE(redacted.value(u"id"_s), record.value(u"id"_s));
        QCOMPARE(redacted.value(u"toolCallID"_s), record.value(u"toolCallID"_s));
        QCOMPARE(redacted.value(u"content"_s).toString(), u"token [redacted]"_s);
        // An identifier that holds a key shape is no identifier.
        QCOMPARE(redacted.value(u"apiKeyId"_s).toString(), u"[redacted]"_s);
        const QJsonObject call = redacted.value(u"calls"_s).toArray().at(0).toObject();
        QCOMPARE(call.value(u"turnId"_s).toString(), u"8f14e45fceea167a5a36dedd4bea2543"_s);
        QCOMPARE(call.value(u"arguments"_s).toObject().value(u"password"_s).toString(), u"[redacted]"_s);
        // The plain walk takes random-looking ids too.
        QCOMPARE(SecretRedaction::redactedJson(record).toObject().value(u"toolCallID"_s).toString(), u"[redacted]"_s);
    }
};

TOVIMBLE_TEST(SecretRedactionTest)
#include "SecretRedactionTest.moc"
