#include "core/RedactedPreview.h"
#include "core/SecretRedaction.h"
#include "core/SecretValues.h"
#include "core/ShownText.h"
#include "core/StreamRedactor.h"

#include "TestRegistry.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The secrets are written with these characters, the text around them with
// others, so a secret shows in a text only where one was put.
constexpr QStringView kSecretLetters = u"fghjkmnpqsuvwxyz2345";
constexpr QStringView kFillerLetters = u"abcdeilort01689.,;:!?()#*";
// Blanks, line breaks and what rendering drops, as a text may hold them.
const QStringList kBlanks{u" "_s, u"\t"_s, u"\u00A0"_s, u"\u3000"_s};
const QStringList kBreaks{u"\n"_s, u"\r\n"_s, u"\r"_s, u"\u2028"_s, u"\u0085"_s, u"\v"_s, u"\f"_s};
const QStringList kUnseen{u"\u00AD"_s, u"\u200B"_s, u"\u200D"_s, u"\u2060"_s, u"\uFEFF"_s, u"\uFE0F"_s,
                          u"\u180E"_s, u"\U000E0041"_s, u"\U000E0100"_s};

const QString kUnseenClass = u"[\\x{00AD}\\x{200B}\\x{200D}\\x{2060}\\x{FEFF}\\x{FE0F}\\x{180E}\\x{E0041}\\x{E0100}]"_s;
const QString kBlankClass = u"[ \\t\\x{00A0}\\x{3000}]"_s;
const QString kBreakClass = u"[\\n\\r\\x{2028}\\x{0085}\\x{000B}\\x{000C}]"_s;

bool readsAsWordOnly(const QString& secret)
{
    return secret.size() < 16 && std::all_of(secret.begin(), secret.end(), [](QChar c) { return c.isLetter(); });
}

// How a person sees the secret in a text, as a pattern of its own: any
// run of blanks and breaks for each of its blanks, a run that holds a
// line break or nothing between its other characters, and what rendering
// drops anywhere inside.
QRegularExpression shownSecret(const QString& secret)
{
    const QString any = u"(?:"_s + kBlankClass + u"|"_s + kBreakClass + u"|"_s + kUnseenClass + u")"_s;
    const QString inWord = kUnseenClass + u"*(?:"_s + any + u"*"_s + kBreakClass + any + u"*)?"_s;
    const QString atBlank = any + u"*(?:"_s + kBlankClass + u"|"_s + kBreakClass + u")"_s + any + u"*"_s;
    QString pattern;
    const QStringList words = secret.split(u' ', Qt::SkipEmptyParts);
    for (qsizetype w = 0; w < words.size(); ++w) {
        if (w > 0)
            pattern += atBlank;
        for (qsizetype i = 0; i < words[w].size(); ++i) {
            if (i > 0)
                pattern += inWord;
            pattern += QRegularExpression::escape(words[w].at(i));
        }
    }
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (!readsAsWordOnly(secret))
        options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(pattern, options);
}

// A text with its lone surrogates as U+FFFD, as a pattern reads it.
QString wellFormed(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

class Fuzz {
public:
    explicit Fuzz(quint32 seed) : m_random(seed) {}

    int below(int n) { return int(m_random.bounded(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const QList<T>& list) { return list.at(below(int(list.size()))); }

    QString filler()
    {
        QString out;
        for (int i = 0, n = 1 + below(6); i < n; ++i)
            out += kFillerLetters.at(below(int(kFillerLetters.size())));
        if (chance(30))
            out += chance(50) ? pick(kBlanks) : pick(kBreaks);
        return out;
    }

    // Secrets that share their starts: a few stems, each grown many ways.
    QStringList secrets(int count)
    {
        QStringList stems;
        for (int i = 0; i < 6; ++i)
            stems += letters(3 + below(5));
        QStringList out;
        while (out.size() < count) {
            QString secret = pick(stems);
            for (int i = 0, n = 5 + below(14); i < n; ++i)
                secret += chance(12) && !secret.endsWith(u' ') ? u" "_s : letters(1);
            secret = secret.trimmed();
            if (secret.size() >= SecretRedaction::kMinimumKnownSecretLength && !out.contains(secret))
                out += secret;
        }
        return out;
    }

    // The first `count` characters of the secret as a text may show them.
    QString shown(const QString& secret, qsizetype count)
    {
        QString out;
        for (qsizetype i = 0; i < count && i < secret.size(); ++i) {
            const QChar c = secret.at(i);
            if (c == u' ') {
                out += between(true);
                continue;
            }
            if (i > 0 && secret.at(i - 1) != u' ')
                out += between(false);
            out += readsAsWordOnly(secret) || chance(60) ? QString(c) : QString(c).toUpper();
        }
        return out;
    }

    QRandomGenerator& random() { return m_random; }

private:
    QString letters(int count)
    {
        QString out;
        for (int i = 0; i < count; ++i)
            out += kSecretLetters.at(below(int(kSecretLetters.size())));
        return out;
    }

    // What stands for a blank of the secret, or between two of its letters.
    QString between(bool blank)
    {
        QString out;
        const int kind = below(100);
        if (blank) {
            if (kind < 40)
                out = pick(kBlanks);
            else if (kind < 60)
                out = QString(2000 + below(3000), u' ');
            else if (kind < 80)
                out = pick(kBlanks) + pick(kBreaks) + pick(kBreaks) + u"\t "_s;
            else
                out = pick(kBreaks);
        } else {
            if (kind < 55)
                return {};
            if (kind < 70)
                out = pick(kBreaks);
            else if (kind < 80)
                out = pick(kBreaks) + pick(kBlanks) + pick(kBreaks);
        }
        if (chance(40)) {
            for (int i = 0, n = chance(10) ? 3000 : 1 + below(4); i < n; ++i)
                out.insert(below(int(out.size()) + 1), pick(kUnseen));
        }
        return out;
    }

    QRandomGenerator m_random;
};

// A text of secrets, their starts and the text around them.
QString textOfSecrets(Fuzz& fuzz, const QStringList& secrets, int pieces)
{
    QString text;
    for (int p = 0; p < pieces; ++p) {
        text += fuzz.filler();
        const QString& secret = fuzz.pick(secrets);
        const int kind = fuzz.below(100);
        if (kind < 35)
            text += fuzz.shown(secret, secret.size());
        else if (kind < 80)
            text += fuzz.shown(secret, 1 + fuzz.below(int(secret.size()) - 1));
        else if (kind < 90)
            text += u"\U0001F600"_s.left(fuzz.below(2) + 1);  // a pair, or its first half alone
        else
            text += QString(fuzz.below(5000), fuzz.chance(50) ? u'\n' : u' ');
    }
    return text + fuzz.filler();
}

QString shownLetters(const QString& text);

// The first of the secrets the text shows, or nothing.
QString shownSecretIn(const QString& text, const QStringList& secrets, const QList<QRegularExpression>& patterns)
{
    const QString subject = wellFormed(text);
    const QString letters = shownLetters(subject);
    for (qsizetype i = 0; i < secrets.size(); ++i) {
        // Its letters in a row first: a secret shows only where they stand.
        if (letters.contains(shownLetters(secrets.at(i))) && patterns.at(i).match(subject).hasMatch())
            return secrets.at(i);
    }
    return {};
}

QList<QRegularExpression> patternsOf(const QStringList& secrets)
{
    QList<QRegularExpression> patterns;
    for (const QString& secret : secrets)
        patterns += shownSecret(secret);
    return patterns;
}

// A secret's first eight letters as they show: without blanks, breaks,
// what rendering drops and letter case.
QString shownLetters(const QString& text)
{
    static const QRegularExpression dropped(kBlankClass + u"|"_s + kBreakClass + u"|"_s + kUnseenClass);
    return wellFormed(text).remove(dropped).toCaseFolded();
}

// A stream's text: words of filler and remembered secrets written whole,
// with what rendering drops, blanks and line breaks (LF, CR, CRLF, with
// indentation) inside words and inside the secrets, any-case ones in
// random case.
class StreamText {
public:
    explicit StreamText(Fuzz& fuzz) : m_fuzz(fuzz) {}

    QString text(const QStringList& secrets, qsizetype length)
    {
        QString out;
        while (out.size() < length) {
            out += filler();
            out += written(m_fuzz.pick(secrets));
        }
        return out + filler();
    }

private:
    QString unseen()
    {
        switch (m_fuzz.below(8)) {
        case 0: return u"\u00AD"_s;
        case 1: return QString(QChar(char16_t(0x200B + m_fuzz.below(3))));
        case 2: return u"\u2060"_s;
        case 3: return u"\uFEFF"_s;
        case 4:
        case 5: return QString(QChar(char16_t(0xFE00 + m_fuzz.below(16))));
        default: {
            const char32_t tag = char32_t(0xE0000 + m_fuzz.below(128));
            return QString::fromUcs4(&tag, 1);
        }
        }
    }
    QString unseenRun()
    {
        QString out;
        for (int i = 0, n = 1 + m_fuzz.below(3); i < n; ++i)
            out += unseen();
        return out;
    }
    QString lineBreak()
    {
        static const QStringList breaks{u"\n"_s, u"\r"_s, u"\r\n"_s};
        static const QStringList indents{QString(), QString(), u"  "_s, u"    "_s, u"\t"_s, u" \t "_s};
        return m_fuzz.pick(breaks) + m_fuzz.pick(indents);
    }
    // Between two letters of a word: nothing, what rendering drops, a
    // wrapped line, or both.
    QString insideWord()
    {
        const int kind = m_fuzz.below(100);
        if (kind < 50)
            return {};
        if (kind < 70)
            return unseenRun();
        if (kind < 90)
            return lineBreak();
        return unseenRun() + lineBreak() + unseenRun();
    }
    QString blank()
    {
        static const QStringList blanks{u" "_s, u"  "_s, u"\t"_s};
        QString out = m_fuzz.chance(70) ? m_fuzz.pick(blanks) : lineBreak();
        if (m_fuzz.chance(30))
            out.insert(m_fuzz.below(int(out.size()) + 1), unseenRun());
        return out;
    }
    QString written(const QString& secret)
    {
        const bool anyCase = !readsAsWordOnly(secret);
        QString out;
        for (qsizetype i = 0; i < secret.size(); ++i) {
            const QChar c = secret.at(i);
            if (c == u' ') {
                out += blank();
                continue;
            }
            if (i > 0 && secret.at(i - 1) != u' ')
                out += insideWord();
            out += anyCase && m_fuzz.chance(40) ? c.toUpper() : c;
        }
        return out;
    }
    // Words of letters no secret holds, at least one of them.
    QString filler()
    {
        QString out = m_fuzz.chance(50) ? blank() : QString();
        for (int w = 0, words = 1 + m_fuzz.below(4); w < words; ++w) {
            for (int i = 0, n = 1 + m_fuzz.below(7); i < n; ++i) {
                if (i > 0)
                    out += insideWord();
                out += kFillerLetters.at(m_fuzz.below(int(kFillerLetters.size())));
            }
            out += m_fuzz.chance(10) ? u"\n\n"_s : blank();
        }
        return out;
    }

    Fuzz& m_fuzz;
};

// The first of the starts the search finds in the text.
QString shownStart(const QString& text, const QStringList& starts)
{
    for (const QString& start : starts) {
        if (SecretRedaction::withoutValues(text, {start}) != text)
            return start;
    }
    return {};
}

// The text with what does not show written as its code.
QString escaped(const QString& text)
{
    QString out;
    for (const uint c : text.toUcs4())
        out += c >= 0x20 && c < 0x7F ? QString(QChar(char16_t(c))) : u"<%1>"_s.arg(c, 0, 16);
    return out;
}

// Each secret's start: its first eight characters that are not blanks.
QStringList startsOf(const QStringList& secrets)
{
    QStringList starts;
    for (const QString& secret : secrets) {
        qsizetype end = 0;
        for (int letters = 0; letters < 8; ++end)
            letters += secret.at(end) == u' ' ? 0 : 1;
        starts += ShownText::FoldedText(secret.left(end)).text();
    }
    return starts;
}

} // namespace

// Texts made to lead the known-secret search, the previews' cuts and a
// stream's hold-back astray, with a fixed seed: none may show a secret.
class RedactionFuzzTest : public QObject {
    Q_OBJECT

private slots:
    // Hundreds of secrets that share their starts, written across many
    // breaks, long blank runs and runs of what rendering drops, between
    // their starts and cut surrogate pairs: none shows in what is left.
    void noKnownSecretShowsInWhatIsLeft()
    {
        Fuzz fuzz(20261225);
        const QStringList secrets = fuzz.secrets(300);
        const QList<QRegularExpression> patterns = patternsOf(secrets);
        for (int round = 0; round < 60; ++round) {
            const QString text = textOfSecrets(fuzz, secrets, 40);
            const QString out = SecretRedaction::redacted(text, secrets);
            const QString shown = shownSecretIn(out, secrets, patterns);
            QVERIFY2(shown.isEmpty(), qPrintable(u"round %1 shows %2"_s.arg(round).arg(shown)));
        }
    }

    // More readings of the breaks than the search follows at once: the
    // secret that a dropped one would have found still goes.
    void aSecretPastTheReadingsFollowedGoes()
    {
        // Eight letters with a blank or none between each two: all 128
        // ways, each a secret of its own, and one more without blanks.
        QStringList secrets;
        for (int mask = 0; mask < 128; ++mask) {
            QString secret = u"f"_s;
            for (int i = 0; i < 7; ++i)
                secret += (mask & (1 << i) ? u" f"_s : u"f"_s);
            secrets += secret + u"gq"_s + QString::number(mask);
        }
        secrets += u"ffffffffkmnp2345"_s;
        const QString text = u"the key: f\nf\nf\nf\nf\nf\nf\nfkmnp2345 went"_s;
        const QString out = SecretRedaction::redacted(text, secrets);
        QVERIFY2(!shownLetters(out).contains(u"kmnp2345"_s), qPrintable(out));
    }

    // A preview's cut of a text with secrets and surrogate pairs: a piece
    // of the whole text redacted, never inside a marker or a pair.
    void aPreviewNeverCutsAMarkerOrAPair()
    {
        Fuzz fuzz(99);
        const QStringList secrets = fuzz.secrets(20);
        for (const QString& secret : secrets)
            SecretRedaction::rememberSecret(secret);
        const QString marker = QString::fromLatin1(SecretRedaction::kRedacted);
        for (int round = 0; round < 40; ++round) {
            QString text = textOfSecrets(fuzz, secrets, 12);
            for (int i = 0; i < 6; ++i)
                text.insert(fuzz.below(int(text.size()) + 1), u"\U0001F600"_s);
            if (round % 10 == 0)
                text = QString(200'000, u'o') + text + QString(200'000, u'o');
            const QString whole = SecretRedaction::redacted(text);
            // The markers' spans in the whole redacted text.
            QList<qsizetype> markers;
            for (qsizetype at = whole.indexOf(marker); at >= 0; at = whole.indexOf(marker, at + 1))
                markers += at;
            const auto cutsNothing = [&](qsizetype cut) {
                if (cut > 0 && cut < whole.size() && whole.at(cut).isLowSurrogate() && whole.at(cut - 1).isHighSurrogate())
                    return false;
                return std::none_of(markers.begin(), markers.end(),
                                    [cut, &marker](qsizetype m) { return cut > m && cut < m + marker.size(); });
            };
            for (int cut = 0, cuts = round % 10 == 0 ? 3 : 20; cut < cuts; ++cut) {
                const qsizetype length = fuzz.below(int(whole.size()) + 20);
                for (const QString& head : {RedactedPreview::left(text, length), RedactedPreview::prefix(text, length)}) {
                    QVERIFY2(whole.startsWith(head), qPrintable(u"round %1, %2"_s.arg(round).arg(length)));
                    QVERIFY2(cutsNothing(head.size()), qPrintable(u"round %1, %2"_s.arg(round).arg(length)));
                }
                for (const QString& tail : {RedactedPreview::right(text, length), RedactedPreview::suffix(text, length)}) {
                    QVERIFY2(whole.endsWith(tail), qPrintable(u"round %1, %2"_s.arg(round).arg(length)));
                    QVERIFY2(cutsNothing(whole.size() - tail.size()), qPrintable(u"round %1, %2"_s.arg(round).arg(length)));
                }
                const QString elided = RedactedPreview::elided(text, length);
                QVERIFY(elided == whole || (elided.endsWith(u'\u2026') && whole.startsWith(elided.chopped(1))
                                            && cutsNothing(elided.size() - 1)));
            }
        }
    }

    // A reply streamed in pieces of random sizes, with remembered secrets
    // written whole among words, inside which stand what rendering drops
    // (tag characters and variation selectors too), blanks and wrapped
    // lines: no frame shows eight characters of a secret's start as the
    // search reads the shown text, and the last is the whole text redacted.
    void noStreamFrameShowsASecretsStart_data()
    {
        QTest::addColumn<quint32>("seed");
        for (const quint32 seed : {7411u, 20261226u, 31u, 5077u})
            QTest::addRow("seed %u", seed) << seed;
    }
    void noStreamFrameShowsASecretsStart()
    {
        QFETCH(quint32, seed);
        Fuzz fuzz(seed);
        QStringList secrets = fuzz.secrets(24);
        secrets += u"qsuvwxyz2345qsuv"_s;
        for (const QString& secret : std::as_const(secrets))
            SecretRedaction::rememberSecret(secret);
        const QStringList starts = startsOf(secrets);
        StreamText writer(fuzz);
        for (int round = 0; round < 2; ++round) {
            const QString text = writer.text(secrets, 6000 + fuzz.below(6000));
            StreamRedactor stream;
            for (qsizetype at = 0; at < text.size();) {
                at = std::min(text.size(), at + 1 + (fuzz.chance(10) ? fuzz.below(300) : fuzz.below(16)));
                const QString frame = stream.update(text.left(at));
                const QString folded = ShownText::FoldedText(frame).text();
                if (SecretRedaction::withoutValues(folded, starts) != folded)
                    QFAIL(qPrintable(u"round %1 at %2 shows %3 in …%4"_s.arg(round).arg(at).arg(shownStart(folded, starts),
                                                                               escaped(frame.right(80)))));
            }
            QCOMPARE(stream.update(text, true), SecretRedaction::redacted(text));
        }
    }
};

TOVIMBLE_TEST(RedactionFuzzTest)
#include "RedactionFuzzTest.moc"
