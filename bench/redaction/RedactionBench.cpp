// Times the redaction pass on texts of 100,000 and 400,000 characters made
// of runs that each rule reads far into: joined words before a label,
// command words, address starts, label words, flags, pgpass-like fields,
// headers, markup, quotes and braces never closed, chains of names and
// values without blanks ("A=A=…", a query of upper-case keys), hashes
// and runs of their fields ("-$1$-$1$…"), credential files' lines, runs
// of escaped quotes inside a value that a label opened (password="\"\"…),
// and the app's remembered secrets (fifty of them, sought in any letter
// case) written again and again, also wrapped (at their blanks too),
// percent-encoded and with characters that rendering drops; base64 text.
// A pass whose time grew faster than the text's length would take 16
// times as long on the longer text, not 4.
//
// Aim: each 400,000-character text under 400 ms, and at most 8 times the
// time of the 100,000-character one, which leaves room for the machine
// and its caches (median of 5 runs).
//
// Then a reply streamed in pieces of 64 characters through the hold-back
// (StreamRedactor), all of it again at each update as a phone is sent it:
// paragraphs with the secrets wrapped and written with characters that
// rendering drops, and a run of one secret's start again and again, which
// the hold-back reads back through. Each update copies and compares all of
// the text so far, as the phone's frames do; what the redaction reads grows
// with the text's length. Aim: per character of the text, the
// 400,000-character stream's redaction reads at most twice the
// 100,000-character one's (times as the median of 3 runs).
//
// Then replies whose tail is a long run of percent escapes, streamed in
// pieces of 64 characters, at 64, 128, 256 and 512 KB: escapes that spell
// one secret's start again and again (the hold-back reads back through
// them), escapes of other letters, the same with line breaks inside the
// escapes, as a wrapped address has them, and percent signs each before a
// thousand breaks (an escape that may still go on). The text so far is handed
// over without a copy, so the time is the hold-back's and the redaction's.
// Aim: the 512 KB stream at most 16 times the 64 KB one's time (8 times
// its length; median of 3 runs).

#include "core/SecretRedaction.h"
#include "core/StreamRedactor.h"
#include "BenchAim.h"
#include "LoadAverage.h"
#include "MedianTime.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kRuns = 5;
constexpr int kStreamRuns = 3;

// `head` once, then `piece` again and again, then `close`.
QString textOf(const QString& head, const QString& piece, const QString& close, qsizetype length)
{
    QString text = head;
    text.reserve(length + 64);
    while (text.size() < length)
        text += piece;
    return text + close + QStringLiteral(" password: hunter2 and api_key = 'Zk9rQ2xp' and token is plain");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // bench_redaction [part of a row's name]: only the rows so named.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // Runs after a head that opens a value: escaped quotes after a label
    // (quoted, in JSON's escapes, in single quotes, after a table's border
    // or a subscript's end), escapes in an environment variable's, a flag's
    // and a named call's value.
    // Each with the quote that closes it, before the secrets that follow.
    struct Headed {
        QString head;
        QString piece;
        QString close;
    };
    const QList<Headed> headed{
        {QStringLiteral("password=\""), QStringLiteral("\\\""), QStringLiteral("\"")},
        {QStringLiteral("password: \\\""), QStringLiteral("\\\""), QStringLiteral("\\\"")},
        {QStringLiteral("\"password\": \""), QStringLiteral("\\\""), QStringLiteral("\"")},
        {QStringLiteral("password='"), QStringLiteral("\\'"), QStringLiteral("'")},
        {QStringLiteral("token = `"), QStringLiteral("\\`"), QStringLiteral("`")},
        {QStringLiteral("| password | "), QStringLiteral("\\\""), QString()},
        {QStringLiteral("config['SECRET_KEY'] = \""), QStringLiteral("\\\""), QStringLiteral("\"")},
        {QStringLiteral("PGPASSWORD=\""), QStringLiteral("\\\""), QStringLiteral("\"")},
        {QStringLiteral("--password \""), QStringLiteral("\\\""), QStringLiteral("\"")},
        {QStringLiteral("set(\"password\", \""), QStringLiteral("\\\""), QStringLiteral("\"")},
        {QStringLiteral("password=\""), QStringLiteral("\\"), QStringLiteral("\"")},
        {QStringLiteral("a"), QStringLiteral("\"\\"), QString()},
        {QStringLiteral("a"), QStringLiteral("=\\\""), QString()},
        {QStringLiteral("a"), QStringLiteral(":\\\""), QString()},
    };
    const QStringList pieces{
        QStringLiteral("a_"),         QStringLiteral("x-"),         QStringLiteral("aB"),
        QStringLiteral("eyJ-"),       QStringLiteral("mysql "),     QStringLiteral("PASSWORD"),
        QStringLiteral("--a-"),       QStringLiteral("https://"),   QStringLiteral("a://b:"),
        QStringLiteral("a:1:b:c:"),   QStringLiteral("password "),  QStringLiteral("machine h login u "),
        QStringLiteral("Private-Lines: 9\nAAAA\n"), QStringLiteral("AKIAIOSFODNN7EXAMPLE "),
        QStringLiteral("\\\\"),       QStringLiteral("sshpass -p "), QStringLiteral("ordinary words, "),
        QStringLiteral("Authorization: a "), QStringLiteral("Cookie: a=b; "), QStringLiteral("curl -b "),
        QStringLiteral("htpasswd -b "), QStringLiteral("<password>x"), QStringLiteral("set(\"password\", \"x"),
        QStringLiteral("%26password"), QStringLiteral("| password "), QStringLiteral("password: \"a "),
        QStringLiteral("LS0tLS1CRUdJTi"), QStringLiteral("redis-cli -a "), QStringLiteral(";pwd={"),
        QStringLiteral("A="),         QStringLiteral("PWD="),       QStringLiteral("?ABC=1&"),
        QStringLiteral("--a=x/"),     QStringLiteral("curl "),      QStringLiteral("TOKEN="),
        QStringLiteral("data:a;base64,A a8F3kq9Lm2Xz7Vb4Nc6Wd1Ye "), QStringLiteral("$6$a$"),
        QStringLiteral("-$1$"),       QStringLiteral("{SHA}"),      QStringLiteral("host h\nuser u\npassword "),
        QStringLiteral("password: "),
        QStringLiteral("the PIN was retired "), QStringLiteral("/a/0123456789abcdef0123456789abcdef.state "),
        QStringLiteral("CORRECT-HORSE-BATTERY-"), QStringLiteral("Kiwi-Lantern-Ocean-Drum-7 "),
        QStringLiteral("kiwi-lantern-\n  ocean-drum-7 "), QStringLiteral("kiwi%2Dlantern%2docean-drum+7&"),
        QStringLiteral("%C3%A4%2"), QStringLiteral("correct-horse-\r\n"),
        // Passphrases wrapped at their blanks and inside their words, keys
        // with characters that rendering drops, and a break after each letter.
        QStringLiteral("Plum\ntree & 7 "), QStringLiteral("correct horse \r\n  battery "),
        QStringLiteral("Plum t\nr\ne\ne "), QStringLiteral("a\n"), QStringLiteral("kiwi-\u00adlantern\u200b-"),
        QStringLiteral("VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4g"),
        // Secrets' starts between many breaks, so the readings multiply;
        // long runs of what rendering drops, tag characters and variation
        // selectors among them; CRLF mixtures inside a passphrase.
        QStringLiteral("c\no\nr\nr\ne\nc\nt\n-\nh\no\nr\ns\ne\n-\n"), QStringLiteral("correct\n \nhorse\r\n\n"),
        QStringLiteral("\u00ad\u200b\ufe0f\u2060"), QString::fromUcs4(U"\U000E0041\U000E0100\u200d", 3),
        QStringLiteral("correct\r\n\r horse \u00a0\r\n battery\u00ad staple\n"),
    };
    // The keyring's items as the app remembers them at start.
    for (int i = 0; i < 50; ++i)
        SecretRedaction::rememberSecret(QStringLiteral("correct-horse-battery-%1").arg(i));
    SecretRedaction::rememberSecret(QStringLiteral("kiwi-lantern-ocean-drum-7"));
    for (int i = 0; i < 10; ++i)
        SecretRedaction::rememberSecret(QStringLiteral("correct horse battery staple %1").arg(i));
    SecretRedaction::rememberSecret(QStringLiteral("Plum tree & 7 owls!"));
    QList<Headed> shapes;
    for (const QString& piece : pieces)
        shapes.append({QString(), piece, QString()});
    shapes += headed;
    for (const auto& [head, piece, close] : shapes) {
        if (!QString(head + piece).contains(only))
            continue;
        const QString shortText = textOf(head, piece, close, 100'000);
        const QString longText = textOf(head, piece, close, 400'000);
        QString out;
        const double shortMs = medianMs(kRuns, [&] { out = SecretRedaction::redacted(shortText); });
        const double longMs = medianMs(kRuns, [&] { out = SecretRedaction::redacted(longText); });
        const bool redacted = !out.contains(QStringLiteral("hunter2")) && !out.contains(QStringLiteral("Zk9rQ2xp"));
        const double ratio = longMs / std::max(shortMs, 0.01);
        BenchAim::judge(redacted && longMs < 400 && (ratio <= 8 || longMs < 20),
                        "%-24s %8.1f ms  %8.1f ms  x%4.1f%s (400 KB under 400 ms, within 8 times 100 KB's time)",
                        qPrintable(QString(head + piece).replace(QLatin1Char('\n'), QLatin1Char('|'))),
                        shortMs, longMs, ratio, redacted ? "" : "  LEFT IN CLEAR");
    }
    const QList<std::pair<const char*, QString>> streamed{
        {"stream of paragraphs", QStringLiteral("The gate key kiwi-lan\u00adtern-\n  ocean\U000E0041-drum-7 went, and the "
                                                "fence CORRECT-HORSE-\uFE0Fbattery-1 too.\n\n")},
        {"stream of a start", QStringLiteral("kiwi-\u200b ")},
    };
    for (const auto& [name, piece] : streamed) {
        if (!QString::fromLatin1(name).contains(only))
            continue;
        double ms[2] = {0, 0};
        qsizetype read[2] = {0, 0};
        bool redacted = true;
        for (int i = 0; i < 2; ++i) {
            QString text;
            while (text.size() < (i == 0 ? 100'000 : 400'000))
                text += piece;
            StreamRedactor::setReadObserver([&read, i](qsizetype length) { read[i] += length; });
            ms[i] = medianMs(kStreamRuns, [&] {
                StreamRedactor stream;
                for (qsizetype at = 64; at < text.size(); at += 64)
                    stream.update(text.left(at));
                redacted = redacted && !stream.update(text, true).contains(QStringLiteral("ocean"));
            });
            StreamRedactor::setReadObserver(nullptr);
            read[i] /= kStreamRuns;
        }
        // Per character of the text, the longer one's reads at most twice the shorter's.
        const double readRatio = (double(read[1]) / 400'000) / std::max(double(read[0]) / 100'000, 1.0);
        BenchAim::judge(redacted && readRatio <= 2,
                        "%-24s %8.1f ms  %8.1f ms  read x%4.1f of the text, x%4.1f%s (reads per character within 2 times 100 KB's)",
                        name, ms[0], ms[1], double(read[1]) / 400'000, readRatio, redacted ? "" : "  LEFT IN CLEAR");
    }
    const QList<std::pair<const char*, QString>> escapedTails{
        {"escapes of a start", QStringLiteral("%6B%69%77%69%2D")},
        {"escapes of letters", QStringLiteral("%E6%97%A5%C3%A9%2F%41")},
        {"breaks in escapes", QStringLiteral("%6\nB%\n69%7\r\n7%69\n  %2D")},
        {"breaks in letters", QStringLiteral("%E\n6%97\n%A5%\nC3%A9\n%2F")},
        {"breaks after a percent", QLatin1Char('%') + QString(1000, QLatin1Char('\n'))},
    };
    for (const auto& [name, piece] : escapedTails) {
        if (!QString::fromLatin1(name).contains(only))
            continue;
        constexpr qsizetype kSizes[] = {64 * 1024, 128 * 1024, 256 * 1024, 512 * 1024};
        double ms[4] = {0, 0, 0, 0};
        bool redacted = true;
        for (int i = 0; i < 4; ++i) {
            QString text = QStringLiteral("The link you asked for: https://x.test/find?q=");
            while (text.size() < kSizes[i])
                text += piece;
            text += QStringLiteral("%6B%69%77%69%2Dlantern%2Docean-drum-7 and so on");
            ms[i] = medianMs(kStreamRuns, [&] {
                StreamRedactor stream;
                for (qsizetype at = 64; at < text.size(); at += 64)
                    stream.update(QString::fromRawData(text.constData(), at));
                redacted = redacted && !stream.update(text, true).contains(QStringLiteral("ocean"));
            });
        }
        const double ratio = ms[3] / std::max(ms[0], 0.01);
        BenchAim::judge(redacted && (ratio <= 16 || ms[3] < 20),
                        "%-24s %8.1f ms  %8.1f ms  %8.1f ms  %8.1f ms  x%4.1f%s (512 KB within 16 times 64 KB's time)",
                        name, ms[0], ms[1], ms[2], ms[3], ratio, redacted ? "" : "  LEFT IN CLEAR");
    }
    std::printf("load %s\n", qPrintable(loadAverage()));
    return BenchAim::exitCode();
}
