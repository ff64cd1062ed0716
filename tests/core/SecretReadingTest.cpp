// A known secret is found in the text as it shows once it leaves: wrapped
// at one of its own blanks (a line break for the blank, after it, with the
// next line indented, CRLF, `fold -s` at any width), with characters inside
// that rendering drops (a soft hyphen, a zero-width space), through every
// public way in (a known value, a remembered one, withoutValues, a JSON
// value). What only resembles it stays.
#include "core/SecretRedaction.h"
#include "core/SecretValues.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString kAppPassword = u"abcd efgh ijkl mnop"_s;
const QString kPassphrase = u"Plum tree & 7 owls!"_s;
const QString kDashedKey = u"Zq7-Kestrel-Lumen-9184"_s;

// What `fold -s -w width` writes (GNU's rule: a line that would pass the
// width breaks after its last blank, which stays at its end, or at the width
// when it has none), and where each character of the text went.
std::pair<QString, QList<qsizetype>> foldSpaces(const QString& text, int width)
{
    QString out;
    QList<qsizetype> placed;
    QString line;
    const auto flush = [&](qsizetype count) {
        for (qsizetype i = 0; i < count; ++i) {
            placed.append(out.size());
            out += line.at(i);
        }
        out += u'\n';
        line.remove(0, count);
    };
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar c = text.at(at);
        while (line.size() + 1 > width && !line.isEmpty()) {
            const qsizetype blank = line.lastIndexOf(u' ');
            flush(blank >= 0 ? blank + 1 : line.size());
        }
        line += c;
    }
    for (const QChar c : std::as_const(line)) {
        placed.append(out.size());
        out += c;
    }
    return {out, placed};
}

// The text with `value` known in each way the app knows one.
void compareEveryWay(const QString& value, const QString& text, const QString& expected)
{
    QCOMPARE(SecretRedaction::redacted(text, {value}), expected);
    QCOMPARE(SecretRedaction::withoutValues(text, {value}), expected);
    QCOMPARE(SecretRedaction::redactedJson(QJsonArray{text}, {value}).toArray().at(0).toString(), expected);
    SecretRedaction::rememberSecret(value);
    QCOMPARE(SecretRedaction::redacted(text), expected);
    QCOMPARE(SecretRedaction::containsCredential(text), expected != text);
}

} // namespace

class SecretReadingTest : public QObject {
    Q_OBJECT

private slots:
    void aSecretWrappedAtItsBlanksGoes_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // How a wrap writes the secret's blank: prose and editors drop it,
        // `fold -s` and a mail client's flowed lines keep it before the
        // break, CRLF on a mail's or Windows's lines, indentation after.
        const QList<std::pair<const char*, QString>> breaks{
            {"LF", u"\n"_s},          {"blank, LF", u" \n"_s},         {"CRLF", u"\r\n"_s},
            {"blank, CRLF", u" \r\n"_s}, {"LF, indent", u"\n    "_s},  {"CRLF, tab", u"\r\n\t"_s},
            {"CR", u"\r"_s},          {"paragraph", u"\n\n"_s},
        };
        for (const QString& value : {kAppPassword, kPassphrase}) {
            for (qsizetype blank = value.indexOf(u' '); blank >= 0; blank = value.indexOf(u' ', blank + 1)) {
                for (const auto& [name, written] : breaks) {
                    const QString split = value.left(blank) + written + value.mid(blank + 1);
                    QTest::addRow("%s at %lld, %s", qPrintable(value.left(4)), qlonglong(blank), name)
                        << value << u"Sign in with "_s + split + u" and keep it."_s
                        << u"Sign in with [redacted] and keep it."_s;
                }
            }
        }
        // Every blank of it broken at once, and blanks that are other
        // blanks: tabs, runs of them, no-break spaces.
        QTest::newRow("every blank broken")
            << kPassphrase << u"pw:\nPlum\ntree\n&\n7\nowls!\n"_s << u"pw:\n[redacted]\n"_s;
        QTest::newRow("tabs and runs of blanks")
            << kAppPassword << u"abcd\tefgh   ijkl \t mnop"_s << u"[redacted]"_s;
        QTest::newRow("no-break spaces") << kAppPassword << u"abcd\u00a0efgh\u2009ijkl\u3000mnop"_s << u"[redacted]"_s;
        QTest::newRow("kept with a double blank")
            << u"Plum  tree  & 7 owls!"_s << u"said Plum tree &\n7 owls!"_s << u"said [redacted]"_s;
        QTest::newRow("a break inside a word and another at a blank")
            << kPassphrase << u"Plum tr\nee &\n 7 owls!"_s << u"[redacted]"_s;
        QTest::newRow("another case, wrapped") << u"Correct horse battery staple 42"_s
                                               << u"CORRECT HORSE\r\n  BATTERY STAPLE 42."_s << u"[redacted]."_s;
        // Pieces and look-alikes stay: a blank that is not there, one
        // where the secret has none, a break between two halves of prose.
        QTest::newRow("a blank missing, no break") << kAppPassword << u"abcdefgh ijkl mnop"_s << u"abcdefgh ijkl mnop"_s;
        QTest::newRow("a blank where the secret has none")
            << kDashedKey << u"Zq7-Kestrel- Lumen-9184"_s << u"Zq7-Kestrel- Lumen-9184"_s;
        QTest::newRow("its words apart") << kPassphrase << u"Plum tree & 7 and\nowls!"_s << u"Plum tree & 7 and\nowls!"_s;
        QTest::newRow("cut short") << kPassphrase << u"Plum tree\n& 7 owls"_s << u"Plum tree\n& 7 owls"_s;
    }
    void aSecretWrappedAtItsBlanksGoes()
    {
        QFETCH(QString, value);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        compareEveryWay(value, text, expected);
    }

    // `fold -s` at every width from a word's length up to the sentence's:
    // each line break falls at a blank (or inside a word longer than the
    // width), the blank before it.
    void aSecretFoldedAtAnyWidthGoes_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("crlf");
        for (const QString& value : {kAppPassword, kPassphrase}) {
            for (int width = 3; width <= 30; ++width) {
                QTest::addRow("%s, width %d", qPrintable(value.left(4)), width) << value << width << false;
                QTest::addRow("%s, width %d, CRLF", qPrintable(value.left(4)), width) << value << width << true;
            }
        }
    }
    void aSecretFoldedAtAnyWidthGoes()
    {
        QFETCH(QString, value);
        QFETCH(int, width);
        QFETCH(bool, crlf);
        const QString before = u"Sign in to the mail app with "_s;
        const QString text = before + value + u" and keep it safe."_s;
        auto [folded, placed] = foldSpaces(text, width);
        const qsizetype first = placed.at(before.size());
        const qsizetype last = placed.at(before.size() + value.size() - 1);
        QString expected = folded.left(first) + QLatin1String(SecretRedaction::kRedacted) + folded.mid(last + 1);
        if (crlf) {
            folded.replace(u"\n"_s, u"\r\n"_s);
            expected.replace(u"\n"_s, u"\r\n"_s);
        }
        QVERIFY2(folded.contains(u'\n') || width > 40, qPrintable(folded));
        compareEveryWay(value, folded, expected);
    }

    // Characters that rendering drops, inside a key: the PDF and the
    // window show the exact key.
    void aSecretWithUnseenCharactersGoes_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QList<std::pair<const char*, QString>> unseen{
            {"soft hyphen", u"\u00ad"_s},
            {"zero-width space", u"\u200b"_s},
            {"zero-width non-joiner", u"\u200c"_s},
            {"zero-width joiner", u"\u200d"_s},
            {"word joiner", u"\u2060"_s},
            {"byte-order mark", u"\ufeff"_s},
            {"left-to-right mark", u"\u200e"_s},
            {"Mongolian vowel separator", u"\u180e"_s},
            {"combining grapheme joiner", u"\u034f"_s},
            {"variation selector", u"\ufe0f"_s},
            {"tag character", QString::fromUcs4(U"\U000E0041")},
        };
        for (const auto& [name, mark] : unseen) {
            QTest::addRow("%s inside", name) << kDashedKey << u"key: "_s + kDashedKey.left(9) + mark + kDashedKey.mid(9)
                                             << u"key: [redacted]"_s;
            QTest::addRow("%s after each character", name)
                << kDashedKey << u"("_s + QStringList(kDashedKey.split(QString())).join(mark) + u")"_s
                << u"("_s + mark + u"[redacted]"_s + mark + u")"_s;
        }
        QTest::newRow("soft hyphens and a wrapped blank")
            << kPassphrase << u"Plum\u00ad tree\n& 7 o\u00adwls!"_s << u"[redacted]"_s;
        QTest::newRow("a value that holds one itself")
            << u"Zq7-Kes\u200btrel-Lumen-9184"_s << u"then Zq7-Kestrel-Lumen-9184."_s << u"then [redacted]."_s;
        // A character that shows is no unseen one.
        QTest::newRow("a hyphen of another kind")
            << kDashedKey << u"Zq7\u2010Kestrel-Lumen-9184"_s << u"Zq7\u2010Kestrel-Lumen-9184"_s;
    }
    void aSecretWithUnseenCharactersGoes()
    {
        QFETCH(QString, value);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        compareEveryWay(value, text, expected);
    }

    // Half a surrogate pair inside a secret (a value cut in the middle of
    // a character and stored so): found where it stands as given, the
    // rest of it in any letter case.
    void aSecretHoldingALoneSurrogateGoes_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString high = QString(QChar(0xD83D));
        const QString low = QString(QChar(0xDE00));
        const QString inside = u"kiwi-"_s + high + u"-lantern-ocean"_s;
        QTest::newRow("a high one inside") << inside << u"key: "_s + inside + u"."_s << u"key: [redacted]."_s;
        QTest::newRow("inside, another case") << inside << u"key: KIWI-"_s + high + u"-LANTERN-OCEAN."_s
                                              << u"key: [redacted]."_s;
        const QString atEnd = u"Zq7-Kestrel-Lumen-9184"_s + low;
        QTest::newRow("a low one at its end") << atEnd << u"("_s + atEnd + u")"_s << u"([redacted])"_s;
        const QString atStart = high + u"Zq7-Kestrel-Lumen-9184"_s;
        QTest::newRow("a high one at its start, wrapped") << atStart << u"key "_s + high + u"Zq7-Kestrel-\nLumen-9184"_s
                                                          << u"key [redacted]"_s;
    }
    void aSecretHoldingALoneSurrogateGoes()
    {
        QFETCH(QString, value);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        compareEveryWay(value, text, expected);
    }
};

TOVIMBLE_TEST(SecretReadingTest)
#include "SecretReadingTest.moc"
