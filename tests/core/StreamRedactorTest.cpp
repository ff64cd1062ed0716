#include "core/SecretRedaction.h"
#include "core/SecretValues.h"
#include "core/ShownText.h"
#include "core/StreamRedactor.h"

#include "TestRegistry.h"

#include <QScopeGuard>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QString withoutBlanksOrCase(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (!c.isSpace())
            out.append(c.toCaseFolded());
    }
    return out;
}

QString repeated(const QString& piece, qsizetype length)
{
    QString text;
    while (text.size() < length)
        text += piece;
    return text;
}

// Whether the redaction's search finds `start` in the text, in any letter
// case, as the text reads shown.
bool showsStart(const QString& text, const QString& start)
{
    const QString folded = ShownText::FoldedText(text).text();
    return SecretRedaction::withoutValues(folded, {ShownText::FoldedText(start).text()}) != folded;
}

} // namespace

// A reply redacted as it streams: what each update shows, what it reads.
class StreamRedactorTest : public QObject {
    Q_OBJECT

private slots:
    // Every update shows nothing of the secret's start, the last shows
    // what the whole text redacts to, and the updates (the redaction and
    // the hold-back) read no more than a bounded window each, plus a few
    // times the text's length where it gives no place to cut.
    void aStreamReadsEachPartAFewTimes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("secret");
        const QString secret = u"ribbon-kestrel-77-lantern"_s;
        const QString paragraph = u"The path ran past the garden and the gate, where the bees worked all day long.\n\n"_s;
        QTest::newRow("paragraphs") << repeated(paragraph, 60000) + u"The key: "_s + secret + u" went.\n\n"_s
                                           + repeated(paragraph, 60000)
                                    << secret;
        QTest::newRow("a key block never closed")
            << u"Here it is:\n-----BEGIN OPENSSH PRIVATE KEY-----\n"_s
                   + repeated(u"b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"_s, 120000)
            << QString();
        QTest::newRow("a table without a blank line")
            << repeated(u"| row | the garden | the gate |\n"_s, 60000) + u"| key | "_s + secret + u" | x |\n"_s
                   + repeated(u"| row | the garden | the gate |\n"_s, 60000)
            << secret;
        QTest::newRow("one long word") << repeated(u"ab12"_s, 100000) << QString();
        QTest::newRow("a line without breaks") << repeated(u"word and word "_s, 60000) + secret + u" "_s
                                                      + repeated(u"word and word "_s, 60000)
                                               << secret;
        QTest::newRow("the key split by a line break")
            << repeated(paragraph, 4000) + u"the key ribbon-kestrel-\n77-lantern went\n\n"_s + repeated(paragraph, 4000)
            << secret;
        // A word that the redaction leaves as it is, held as it is written.
        QTest::newRow("a long address of escapes")
            << u"see https://x.test/?q="_s + repeated(u"%E6%97%A5%C3%A9%2F%41"_s, 200000) << secret;
        // The hold-back reads back through a run of the key's starts: each
        // part of it once, not again at every update.
        QTest::newRow("escapes of the key's start again and again")
            << u"see https://x.test/?q="_s + repeated(u"%72%69%62%62%6F%6E%2D"_s, 200000) << secret;
        QTest::newRow("the same wrapped inside its escapes")
            << u"see https://x.test/?q="_s + repeated(u"%7\n2%69%\r\n62%62\n  %6F%6E\n%2D"_s, 200000) << secret;
    }
    void aStreamReadsEachPartAFewTimes()
    {
        QFETCH(QString, text);
        QFETCH(QString, secret);
        if (!secret.isEmpty())
            SecretRedaction::rememberSecret(secret);
        qsizetype read = 0;
        StreamRedactor::setReadObserver([&read](qsizetype length) { read += length; });
        const auto unobserved = qScopeGuard([] { StreamRedactor::setReadObserver(nullptr); });

        StreamRedactor stream;
        constexpr qsizetype kPiece = 500;
        qsizetype updates = 0;
        for (qsizetype at = kPiece; at < text.size(); at += kPiece) {
            const QString shown = stream.update(text.left(at));
            ++updates;
            if (!secret.isEmpty())
                QVERIFY2(!withoutBlanksOrCase(shown).contains(withoutBlanksOrCase(secret.left(8))), qPrintable(QString::number(at)));
        }
        QCOMPARE(stream.update(text, true), SecretRedaction::redacted(text));
        const qsizetype bound = 16 * text.size() + (updates + 1) * 2 * StreamRedactor::kWindow;
        QVERIFY2(read <= bound, qPrintable(u"%1 read of %2"_s.arg(read).arg(text.size())));
    }

    // A long word that the redaction leaves as it is (an address of
    // escapes) is held while it is written, and shows once it ends, before
    // the reply does.
    void aLongWordShowsOnceItEnds()
    {
        const QString word = u"https://x.test/?q="_s + repeated(u"%E6%97%A5%C3%A9%2F%41"_s, 40000);
        const QString text = u"see "_s + word + u" and so on"_s + repeated(u", and on"_s, 2000);
        StreamRedactor stream;
        bool shown = false;
        for (qsizetype at = 64; at < text.size() && !shown; at += 64)
            shown = stream.update(text.left(at)).contains(word.right(12) + u" and"_s);
        QVERIFY(shown);
    }

    // An update that does not go on from the last begins anew, and so
    // does the one after the last.
    void aNewReplyBeginsAnew()
    {
        StreamRedactor stream;
        QVERIFY(u"First reply "_s.startsWith(stream.update(u"First reply "_s)));
        QVERIFY(u"Other "_s.startsWith(stream.update(u"Other "_s)));
        QCOMPARE(stream.update(u"Other text"_s, true), u"Other text"_s);
        QVERIFY(u"Third "_s.startsWith(stream.update(u"Third "_s)));
        QCOMPARE(stream.update(u"Third one"_s, true), u"Third one"_s);
    }

    // The start of a secret as the redaction may find it: in another
    // case, broken by blanks or a line, with invisible characters.
    void theStartOfASecretIsFound_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("start");
        QTest::newRow("as written") << u"see correct-horse-bat"_s << qsizetype(4);
        QTest::newRow("another case") << u"see CORRECT-Horse"_s << qsizetype(4);
        QTest::newRow("split by a blank") << u"see correct-horse- batt"_s << qsizetype(4);
        QTest::newRow("split by a line break") << u"see correct-\n  horse"_s << qsizetype(4);
        QTest::newRow("a soft hyphen and a zero-width space") << u"see cor\u00ADrect-\u200Bhorse"_s << qsizetype(4);
        QTest::newRow("inside a word") << u"seecorr"_s << qsizetype(3);
        QTest::newRow("whole") << u"see correct-horse-battery-42"_s << qsizetype(28);
        QTest::newRow("none") << u"see correct-house"_s << qsizetype(17);
    }
    void theStartOfASecretIsFound()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, start);
        QCOMPARE(StreamRedactor::secretStartAt(text, {u"correct-horse-battery-42"_s}), start);
    }

    // The start read as the redaction reads the shown text: what rendering
    // drops of every kind, letters folded the full Unicode way.
    void theStartOfASecretIsFoundAsTheRedactionReadsIt_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("start");
        const QString key = u"correct-horse-battery-42"_s;
        QTest::newRow("a tag character") << key << u"see cor\U000E0041rect-horse"_s << qsizetype(4);
        QTest::newRow("variation selectors") << key << u"see cor\uFE0Frect\uFE00-horse"_s << qsizetype(4);
        QTest::newRow("a left-to-right mark") << key << u"see cor\u200Erect-hor"_s << qsizetype(4);
        QTest::newRow("a sharp s written as SS") << u"straße-gelb-blau-7"_s << u"see STRASSE-GE"_s << qsizetype(4);
        QTest::newRow("a ligature written as its letters") << u"\uFB01rewall-flag-2024"_s << u"see FIREWALL-FL"_s << qsizetype(4);
        // An escape still being written, a wrap inside it: it may yet
        // spell the secret's next letter.
        const QString accented = u"caf\u00E9cr\u00E8me2024xy"_s;
        QTest::newRow("an escape's percent sign, then a break") << accented << u"see caf%\n"_s << qsizetype(4);
        QTest::newRow("an escape's first digit, then CRLF") << accented << u"see caf%C\r\n"_s << qsizetype(4);
        QTest::newRow("a character's first escape, then a break") << accented << u"see caf%C3\n  "_s << qsizetype(4);
        QTest::newRow("its second escape begun after a break") << accented << u"see caf%C3\n%A"_s << qsizetype(4);
        QTest::newRow("a character's escapes across a break") << accented << u"see caf%C3\n%A9cr"_s << qsizetype(4);
        QTest::newRow("an escape after a blank alone") << accented << u"see caf%C3 %A9"_s << qsizetype(14);
    }
    void theStartOfASecretIsFoundAsTheRedactionReadsIt()
    {
        QFETCH(QString, secret);
        QFETCH(QString, text);
        QFETCH(qsizetype, start);
        QCOMPARE(StreamRedactor::secretStartAt(text, {secret}), start);
    }

    // Streamed a unit at a time, no update shows the secret's first eight
    // characters where the text is cut: before the word still being
    // written, before the secret's last letters that begin it again, in
    // the middle of a character that rendering drops, a line wrapped in an
    // address whose escapes spell the secret.
    void noUpdateCutsASecret_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("last");
        QTest::newRow("wrapped, the word after it going on")
            << u"qsuvwxyz2345kmnp"_s << u"see qsuvwxyz\n2345kmnp;then more"_s << u"see [redacted];then more"_s;
        QTest::newRow("wrapped, its end beginning it again")
            << u"qsuvwxyz2345qsuv"_s << u"see qsuvwxyz\n2345qsuv now"_s << u"see [redacted] now"_s;
        QTest::newRow("a character cut in half after a wrap")
            << u"qsuvwxyz2345kmnp"_s << u"see qsuvwxyz\n\U000E00412345kmnp now"_s << u"see [redacted] now"_s;
        QTest::newRow("percent-encoded in an address")
            << u"correct-horse-battery-42"_s << u"see https://x.test/?q=correct%2Dhorse\n%2dbattery%2D42&n=1"_s
            << u"see https://x.test/?q=[redacted]&n=1"_s;
        QTest::newRow("blanks written as plus signs")
            << u"Plum tree & 7 owls!"_s << u"go to /find?q=Plum+tree+\n%26+7+owls%21 now"_s << u"go to /find?q=[redacted] now"_s;
        QTest::newRow("letters escaped as their UTF-8")
            << u"caf\u00E9cr\u00E8me2024xy"_s << u"see ?k=caf%C3%A9cr\n%C3%A8me2024xy now"_s << u"see ?k=[redacted] now"_s;
        QTest::newRow("wrapped between a character's escapes")
            << u"caf\u00E9cr\u00E8me2024xy"_s << u"see ?k=caf%C3\n%A9cr%C3%A8me2024xy now"_s << u"see ?k=[redacted] now"_s;
        QTest::newRow("wrapped inside an escape's digits, CRLF")
            << u"caf\u00E9cr\u00E8me2024xy"_s << u"see ?k=caf%C\r\n3%A9cr%C3%A8me2024xy now"_s << u"see ?k=[redacted] now"_s;
        QTest::newRow("wrapped after a percent sign")
            << u"caf\u00E9cr\u00E8me2024xy"_s << u"see ?k=caf%\nC3%A9cr%C3%A8me2024xy now"_s << u"see ?k=[redacted] now"_s;
    }
    void noUpdateCutsASecret()
    {
        QFETCH(QString, secret);
        QFETCH(QString, text);
        QFETCH(QString, last);
        SecretRedaction::rememberSecret(secret);
        StreamRedactor stream;
        for (qsizetype at = 1; at <= text.size(); ++at) {
            const QString shown = stream.update(text.left(at));
            QVERIFY2(!showsStart(shown, secret.left(8)), qPrintable(u"%1 units in: "_s.arg(at) + shown));
        }
        QCOMPARE(stream.update(text, true), last);
    }
};

TOVIMBLE_TEST(StreamRedactorTest)
#include "StreamRedactorTest.moc"
