#include "core/SecretRedaction.h"

#include <QRegularExpression>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kRedacted = QString::fromLatin1(SecretRedaction::kRedacted);

// Well-known key shapes, private-key blocks and bearer headers.
const QRegularExpression& credentialShapes()
{
    static const QRegularExpression pattern(
        u"-----BEGIN[A-Z ]*PRIVATE KEY-----.*?(-----END[A-Z ]*PRIVATE KEY-----|$)"
        u"|\\b(sk|pk|rk)-[A-Za-z0-9_\\-]{16,}"
        u"|\\bsk-ant-[A-Za-z0-9_\\-]{16,}"
        u"|\\bAKIA[0-9A-Z]{16}\\b"
        u"|\\bgh[pousr]_[A-Za-z0-9]{20,}"
        u"|\\bxox[abprs]-[A-Za-z0-9\\-]{10,}"
        u"|\\bAIza[0-9A-Za-z_\\-]{30,}"
        u"|\\beyJ[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}"
        u"|\\bBearer\\s+[A-Za-z0-9._~+/\\-]{12,}=*"_s,
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

// "password: hunter2", "my PIN is 1234", "api_key=…", "db_password=…",
// "\"apiKey\": \"…\"" (quoted, or inside a JSON string's escapes): the
// value goes. A quoted value ends at its quote.
const QRegularExpression& labelledSecrets()
{
    static const QRegularExpression pattern(
        u"(?<![A-Za-z0-9])(?:[A-Za-z0-9]+[_-])*(pass(word|wd|phrase)?|pin|passcode|secret|token|api[ _-]?key|"
        u"access[ _-]?key|private[ _-]?key|credentials?)\\b(?:\\\\?[\"'])?(\\s*(is|was|=|:)\\s*|\\s+)(\\\\?[\"']?)"
        u"((?:[^\\s\"'\\\\]|\\\\(?![\"']))+)"_s,
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Credentials that stand in a command or an address without a label of
// their own; the value to take out is the group named "v".
const QList<QRegularExpression>& placedSecrets()
{
    static const QList<QRegularExpression> patterns{
        // "PGPASSWORD=…", "GITHUB_TOKEN=…": an environment variable's value.
        QRegularExpression(u"\\b[A-Z0-9_]*(PASSWORD|PASSWD|SECRET|TOKEN|API_?KEY|ACCESS_KEY)[A-Z0-9_]*=[\"']?(?<v>[^\\s\"']+)"_s),
        // "mysql -u root -pHunter2": the password glued to -p.
        QRegularExpression(u"\\b(mysql|mysqldump|mysqladmin|mysqlimport|mariadb|mariadb-dump)\\b[^\\n|;&]*?\\s-p(?<v>[^\\s'\"]+)"_s),
        // "curl -u admin:S3cret", "--user=admin:S3cret": the part after the name.
        QRegularExpression(u"(^|\\s)(-u\\s*|--user[=\\s]\\s*)['\"]?[^\\s:'\"]+:(?<v>[^\\s'\"]+)"_s),
        // "https://user:hunter2@host": the password of an address.
        QRegularExpression(u"\\b[A-Za-z][A-Za-z0-9+.-]*://[^\\s/:@]+:(?<v>[^\\s/@]+)@"_s),
        // An AWS secret access key after its key id.
        QRegularExpression(u"\\b(AKIA|ASIA)[0-9A-Z]{16}\\b[\\s,:;=\"'|]+(?<v>[A-Za-z0-9/+]{40})(?![A-Za-z0-9/+])"_s),
    };
    return patterns;
}

// The text with the "v" group of every placed secret replaced.
QString withoutPlacedSecrets(const QString& text, bool* found = nullptr)
{
    QString line = text;
    for (const QRegularExpression& pattern : placedSecrets()) {
        QString rebuilt;
        qsizetype from = 0;
        QRegularExpressionMatchIterator matches = pattern.globalMatch(line);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            if (match.captured(u"v"_s).startsWith(kRedacted))
                continue;
            if (found)
                *found = true;
            rebuilt += line.mid(from, match.capturedStart(u"v"_s) - from) + kRedacted;
            from = match.capturedEnd(u"v"_s);
        }
        line = rebuilt + line.mid(from);
    }
    return line;
}

// A long unbroken run of letters and digits (with "-" and "_").
const QRegularExpression& longWords()
{
    static const QRegularExpression pattern(u"(?<![A-Za-z0-9_\\-])[A-Za-z0-9_\\-]{24,}"_s);
    return pattern;
}

// Whether such a run looks random, as keys, hashes and session ids do,
// rather than like a slug of words ("repo-name-2024-final-version"): it
// mixes letters and digits, and one of its pieces between "-" and "_" is
// long.
bool looksRandom(QStringView word)
{
    int letters = 0;
    int digits = 0;
    qsizetype piece = 0;
    qsizetype longestPiece = 0;
    for (const QChar c : word) {
        if (c == u'-' || c == u'_') {
            piece = 0;
            continue;
        }
        longestPiece = std::max(longestPiece, ++piece);
        if (c.isDigit())
            ++digits;
        else
            ++letters;
    }
    return letters >= 3 && digits >= 3 && longestPiece >= 16;
}

// The text with every random-looking long word replaced.
QString withoutRandomWords(const QString& text, bool* found = nullptr)
{
    QString result;
    qsizetype from = 0;
    QRegularExpressionMatchIterator matches = longWords().globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (!looksRandom(match.capturedView()))
            continue;
        if (found)
            *found = true;
        result += text.mid(from, match.capturedStart() - from) + kRedacted;
        from = match.capturedEnd();
    }
    return result + text.mid(from);
}

} // namespace

namespace SecretRedaction {

bool containsCredential(const QString& text)
{
    bool found = false;
    withoutRandomWords(text, &found);
    withoutPlacedSecrets(text, &found);
    return found || credentialShapes().match(text).hasMatch();
}

QString redacted(const QString& text)
{
    QString line = withoutPlacedSecrets(text);
    line.replace(credentialShapes(), kRedacted);
    line = withoutRandomWords(line);
    // The label stays ("password"), its value goes, unless it was already
    // taken out or the word is ordinary prose ("the token budget").
    QString rebuilt;
    qsizetype from = 0;
    QRegularExpressionMatchIterator matches = labelledSecrets().globalMatch(line);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString value = match.captured(6);
        const bool explicitLabel = !match.captured(4).isEmpty() || !match.captured(5).isEmpty();
        const bool looksSecret = explicitLabel || value.contains(QRegularExpression(u"[0-9!@#$%^&*]"_s));
        if (!looksSecret || value.startsWith(kRedacted))
            continue;
        rebuilt += line.mid(from, match.capturedStart(6) - from) + kRedacted;
        from = match.capturedEnd(6);
    }
    rebuilt += line.mid(from);
    return rebuilt;
}

bool isSecretName(const QString& name)
{
    static const QRegularExpression pattern(
        u"^(pass(word|wd|phrase)?|pin|passcode|secret|.*[_-]secret|client[_-]?secret|token|.*[_-]token|"
        u"api[_-]?key|.*[_-]api[_-]?key|access[_-]?key|private[_-]?key|credentials?|authorization|auth|cookie|"
        u"x-api-key|x-subscription-token)$"_s,
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name.trimmed()).hasMatch();
}

} // namespace SecretRedaction
