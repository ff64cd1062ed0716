// Ordinary work that the rules took for secrets (code that computes or
// compares a password, a request file's name in a log line, base64 that
// encodes a message, a search result's paths), beside the near misses that
// are secrets and still go.
#include "core/SecretRedaction.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Encodes the UTF-8 bytes as one unbroken run, so a row can state the plain text it stands for; a
// row that needs wrapped lines puts the breaks in itself.
QString base64Of(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

// These 161 ASCII characters become 216 in base64, a long mixed run that reads as a message only
// once it is decoded.
const QString kMessage =
    u"Dear team, the Q3 report (v2) is attached; totals: 1,204 units ~ 98% of plan, 7 sites > 2023. "
    u"Open items: #41, #57 and #63 <due 12/09>. Thanks! -- Ana, ext. 4471"_s;

} // namespace

// The two tables hold each other in check: loosening a rule to satisfy the first can break a twin
// in the second. A call to getpass stays, for example, while the same name in quotes is a literal
// and goes.
class OrdinaryTextRedactionTest : public QObject {
    Q_OBJECT

private slots:
    void ordinaryWorkStays_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("a password read at a prompt") << u"password = getpass.getpass()"_s;
        QTest::newRow("a comparison and a call") << u"if password == confirm_password: save()"_s;
        QTest::newRow("a strict comparison") << u"if (password !== confirmPassword) { showError(); }"_s;
        QTest::newRow("calls and subscripts after labels")
            << u"token = generate_token()\nsecret = os.urandom(32)\napi_key = os.environ[\"OPENAI_API_KEY\"]\n"
               u"password = input(\"Password: \")\nprint(\"Token: \" + token)\npassphrase: prompt(message)"_s;
        // The same 32 hex digits go in two rows of the other table, between plain words and in an
        // address, so what surrounds them has to decide, not the digits.
        QTest::newRow("a request file in a log line")
            << u"CodeActRPCWatcher: dropped a request not signed by this run: 3f9c0a7d2b1e4c5f8a9b0c1d2e3f4a5b.req.json"_s;
        // What follows each label here is the path of the next result, not a value; a real value
        // on the line after a label is in the other table.
        QTest::newRow("a search result whose line ends in a label")
            << u"/root/Workspace/finance/ledger.md: 20:Bank PIN:\n/root/Workspace/finance/ledger.md: 30: rent paid\n"
               u"/root/Workspace/notes/wifi.md: 4:Password:\n/root/Workspace/notes/wifi.md: 9: router in the hall"_s;
        // The line breaks here are a backslash and an n, as JSON writes them, so the call ends at
        // an escape and not at a real break.
        QTest::newRow("a search result in a chat's JSON copy")
            << u"/root/Workspace/Chats/.json/a.json: 24:  \"text\": \"password = getpass.getpass()\\n"
               u"if password == confirm_password: save()\\n```\\n\\nInline too\","_s;
        QTest::newRow("a base64 reply") << u"Here it is in base64:\n\n"_s + base64Of(kMessage);
        QTest::newRow("a phone's preview of it") << u"Here it is in base64: "_s + base64Of(kMessage).left(120) + u"…"_s;
        // The doubled message encodes to 432 characters. The second break goes in at 153 because
        // the first already takes a place (76 + 1 + 76); the remaining 280 characters stay on one
        // line.
        QTest::newRow("base64 wrapped at 76")
            << u"Content-Transfer-Encoding: base64\n\n"_s + base64Of(kMessage + kMessage).insert(76, u'\n').insert(153, u'\n');
    }
    void ordinaryWorkStays()
    {
        QFETCH(QString, text);
        QCOMPARE(SecretRedaction::redacted(text), text);
    }

    void nearMissesStillGo_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("a call's name in quotes") << u"password = \"getpass()\""_s << u"password = \"[redacted]\""_s;
        // Parentheses alone do not make a call: this goes, while os.urandom(32) in the first table
        // stays.
        QTest::newRow("a password with parentheses") << u"password = hunter(2)"_s << u"password = [redacted]"_s;
        QTest::newRow("compared with a literal")
            << u"if password == \"hunter2\": ok()"_s << u"if password == \"[redacted]\": ok()"_s;
        QTest::newRow("a strict comparison with a literal")
            << u"if (token !== 'x9Kq2LmP') deny();"_s << u"if (token !== '[redacted]') deny();"_s;
        QTest::newRow("a hex key beside words")
            << u"sent 3f9c0a7d2b1e4c5f8a9b0c1d2e3f4a5b to the peer"_s << u"sent [redacted] to the peer"_s;
        QTest::newRow("a hex key in an address")
            << u"https://feeds.example.com/private/3f9c0a7d2b1e4c5f8a9b0c1d2e3f4a5b.ics"_s
            << u"https://feeds.example.com/private/[redacted].ics"_s;
        QTest::newRow("a key that starts with a slash")
            << u"aws_secret_access_key = /K7MDENG/bPxRfiCYEXAMPLEKEYwJalrXUtnFE"_s << u"aws_secret_access_key = [redacted]"_s;
        QTest::newRow("a value after a label on the next line")
            << u"Bank PIN:\n4821-7730"_s << u"Bank PIN:\n[redacted]"_s;
        // With an escaped break the marker takes the backslash and n before the value too, whereas
        // the row above keeps its real line break.
        QTest::newRow("a value after a label on the next line, escaped")
            << u"\"note\": \"Bank PIN:\\n4821-7730\\nrent paid\""_s << u"\"note\": \"Bank PIN:[redacted]\\nrent paid\""_s;
        QTest::newRow("base64 of a user and password")
            << u"use "_s + base64Of(u"deploy-bot:Sup3rS3cret!2024"_s) + u" for the registry"_s
            << u"use [redacted] for the registry"_s;
        QTest::newRow("base64 of text that holds a key")
            << u"the file: "_s + base64Of(u"export OPENAI_API_KEY=sk-hxbx-z6Z5ah7Fp9Kg5Wv8Yp4Qp2GfN6nK1xFf\n"_s)
            << u"the file: [redacted]"_s;
        // The padding stays outside the marker. The two encoded rows above show none, as their 27
        // and 63 bytes divide evenly by three.
        QTest::newRow("base64 of random bytes")
            << u"key material: Jz3n0v8K4x7Qm2Lp9Rt6Wy1Zb5Hc8Fd3Gk7Nq0Ss4Uv2Xa6Ee9Ii1Oo3Pp5Tt7=="_s
            << u"key material: [redacted]=="_s;
    }
    void nearMissesStillGo()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(SecretRedaction::redacted(text), expected);
    }
};

TOVIMBLE_TEST(OrdinaryTextRedactionTest)
#include "OrdinaryTextRedactionTest.moc"
