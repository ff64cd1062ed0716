/*
 * Checks every way of shortening a text for a preview against one remembered secret. Each row
 * names a cut, a text, a length and the exact result; the test picks the RedactedPreview function
 * by that name and compares. Lengths count characters of the redacted text, not of the original,
 * and a cut that lands inside a marker drops the whole marker. The secret has to be remembered
 * before the rows run, since the cut functions are given only a text and a length.
 */
#include "core/RedactedPreview.h"
#include "core/SecretRedaction.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// One of the app's own secrets: nothing marks it as one but being known.
const QString kPreviewSecret = u"lantern-quiver-basalt-07"_s;

// The secret's first eight characters or more, where they stand in `text`.
QString previewSecretPart(const QString& text)
{
    // Longest first, so a failure reports all of the start that leaked and not just its shortest
    // recognisable piece.
    for (qsizetype n = kPreviewSecret.size(); n >= SecretRedaction::kMinimumKnownSecretLength; --n) {
        if (text.contains(kPreviewSecret.left(n)))
            return kPreviewSecret.left(n);
    }
    return {};
}

// A long word of letters and digits that looks random, the same every run.
QString randomLookingWord(qsizetype length)
{
    static const QString alphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"_s;
    QString word;
    quint32 state = 12345;
    for (qsizetype i = 0; i < length; ++i) {
        // Unsigned arithmetic wraps at 32 bits, which keeps the sequence well defined. The upper
        // half is used because the low bits of such a generator repeat quickly. The first step
        // gives 3554416254, whose upper half 54236 leaves 48 modulo 62: the letter w.
        state = state * 1103515245u + 12345u;
        word += alphabet.at((state >> 16) % alphabet.size());
    }
    return word;
}

} // namespace

// Pieces of text that leave the app: redacted, then cut, so a cut through a
// secret keeps none of it, and no cut leaves half a marker.
class RedactedPreviewTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this once, ahead of the test's rows.
    void initTestCase() { SecretRedaction::rememberSecret(kPreviewSecret); }

    void cutsAfterRedacting_data()
    {
        QTest::addColumn<QString>("cut");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("expected");
        // Redacted, the line is 26 + 10 + 9 = 45 long, with its marker from 26 to 36. A length of
        // 45 would end inside the secret in the original, yet keeps the whole redacted line.
        const QString line = u"GET http://example.com/?q="_s + kPreviewSecret + u" HTTP/1.1"_s;
        // "GET http://example.com/?q=" is 26 long; the secret runs to 50.
        QTest::newRow("inside the secret") << u"left"_s << line << 45 << u"GET http://example.com/?q=[redacted] HTTP/1.1"_s;
        QTest::newRow("just into the secret") << u"left"_s << line << 27 << u"GET http://example.com/?q="_s;
        QTest::newRow("at the secret's start") << u"left"_s << line << 26 << u"GET http://example.com/?q="_s;
        QTest::newRow("at the secret's end") << u"left"_s << line << 50 << u"GET http://example.com/?q=[redacted] HTTP/1.1"_s;
        QTest::newRow("inside the marker") << u"left"_s << line << 31 << u"GET http://example.com/?q="_s;
        QTest::newRow("at the marker's end") << u"left"_s << line << 36 << u"GET http://example.com/?q=[redacted]"_s;
        QTest::newRow("after the marker") << u"left"_s << line << 40 << u"GET http://example.com/?q=[redacted] HTT"_s;
        QTest::newRow("nothing cut") << u"left"_s << line << 500 << u"GET http://example.com/?q=[redacted] HTTP/1.1"_s;
        QTest::newRow("nothing kept") << u"left"_s << line << 0 << QString();
        QTest::newRow("no secret, as QString::left") << u"left"_s << u"plain words here"_s << 5 << u"plain"_s;
        QTest::newRow("a marker the text held") << u"left"_s << u"was [redacted] before"_s << 8 << u"was "_s;
        // The emoji is two UTF-16 units, at 2 and 3, so a cut at 3 would split the pair; both
        // halves are dropped.
        QTest::newRow("half an emoji") << u"left"_s << u"ab\U0001F600cd"_s << 3 << u"ab"_s;
        // The redacted text is 14 long, so its last 10 characters would begin at 4, inside the
        // marker; only what follows the marker is kept.
        QTest::newRow("tail inside the secret") << u"right"_s << kPreviewSecret + u" end"_s << 10 << u" end"_s;
        QTest::newRow("tail at the marker") << u"right"_s << kPreviewSecret + u" end"_s << 14 << u"[redacted] end"_s;
        QTest::newRow("tail of half an emoji") << u"right"_s << u"ab\U0001F600cd"_s << 3 << u"cd"_s;
        QTest::newRow("characters inside the secret")
            << u"prefix"_s << u"It is "_s + kPreviewSecret + u", I think"_s << 20 << u"It is [redacted], I "_s;
        QTest::newRow("characters inside the marker")
            << u"prefix"_s << u"It is "_s + kPreviewSecret + u", I think"_s << 12 << u"It is "_s;
        // The marker runs from 4 to the end at 14 and the last 5 characters begin at 9, so nothing
        // remains.
        QTest::newRow("characters from the end") << u"suffix"_s << u"key "_s + kPreviewSecret << 5 << QString();
        // The ellipsis comes on top of the length: 16 characters, the marker's 10 and four more
        // make 30, then the sign is added.
        QTest::newRow("an elided title")
            << u"elided"_s << u"Remember: it is "_s + kPreviewSecret + u" and then some more words"_s << 30
            << u"Remember: it is [redacted] and\u2026"_s;
        QTest::newRow("an elided title cut in the marker")
            << u"elided"_s << u"Remember: it is "_s + kPreviewSecret + u" and more"_s << 20 << u"Remember: it is \u2026"_s;
        QTest::newRow("a title short enough") << u"elided"_s << u"Short "_s + kPreviewSecret << 60 << u"Short [redacted]"_s;
        // Redacted only as far as the cut needs, with the same outcome.
        const QString longText = line + QString(300000, u'x');
        QTest::newRow("a long text") << u"left"_s << longText << 45 << u"GET http://example.com/?q=[redacted] HTTP/1.1"_s;
        QTest::newRow("a long text elided")
            << u"elided"_s << longText << 36 << u"GET http://example.com/?q=[redacted]\u2026"_s;
        QTest::newRow("a long text cut in its secret")
            << u"leftElided"_s << longText << 31 << u"GET http://example.com/?q=\u2026"_s;
        // The word of 300000 characters shrinks to a marker of 10, so the cut at 20 reaches text
        // far beyond the first 20 characters of the original. It lands in the second marker, from
        // 15 to 25, which is dropped.
        QTest::newRow("a long text that is one secret")
            << u"left"_s << randomLookingWord(300000) + u" and "_s + kPreviewSecret << 20 << u"[redacted] and "_s;
        QTest::newRow("an elided line") << u"leftElided"_s << u"one two "_s + kPreviewSecret << 12 << u"one two \u2026"_s;
    }

    void cutsAfterRedacting()
    {
        QFETCH(QString, cut);
        QFETCH(QString, text);
        QFETCH(int, n);
        QFETCH(QString, expected);
        QString got;
        // A name that matches none of these branches runs leftElided, so a new kind of cut needs
        // its own branch before the last.
        if (cut == u"left"_s)
            got = RedactedPreview::left(text, n);
        else if (cut == u"right"_s)
            got = RedactedPreview::right(text, n);
        else if (cut == u"prefix"_s)
            got = RedactedPreview::prefix(text, n);
        else if (cut == u"suffix"_s)
            got = RedactedPreview::suffix(text, n);
        else if (cut == u"elided"_s)
            got = RedactedPreview::elided(text, n);
        else
            got = RedactedPreview::leftElided(text, n);
        // Compared first so that a leak is reported as the part of the secret that showed; a leak
        // shorter than the minimum length is caught only by the exact comparison after it.
        QCOMPARE(previewSecretPart(got), QString());
        QCOMPARE(got, expected);
    }
};

TOVIMBLE_TEST(RedactedPreviewTest)
#include "RedactedPreviewTest.moc"
