#include "core/SecretRedaction.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kRedacted = QString::fromLatin1(SecretRedaction::kRedacted);

// Well-known key shapes, private-key blocks (PEM, OpenSSH, PGP, age) and
// bearer headers. The token formats are the ones the services document (a
// fixed prefix, then a run of their alphabet); the lengths asked for are a
// little below the documented ones, so a token cut short still goes.
const QRegularExpression& credentialShapes()
{
    static const QRegularExpression pattern(
        u"-----BEGIN[A-Z ]*PRIVATE KEY( BLOCK)?-----.*?(-----END[A-Z ]*PRIVATE KEY( BLOCK)?-----|$)"
        u"|\\bAGE-SECRET-KEY-1[0-9A-Z]{40,}"
        // OpenAI, Anthropic and other "sk-" keys; Stripe's secret, restricted
        // and webhook keys.
        u"|\\b(sk|pk|rk)-[A-Za-z0-9_\\-]{16,}"
        u"|\\bsk-ant-[A-Za-z0-9_\\-]{16,}"
        u"|\\b(sk|rk|pk)_(live|test)_[A-Za-z0-9]{10,}"
        u"|\\bwhsec_[A-Za-z0-9+/=]{20,}"
        // AWS, Google (API keys, OAuth access and refresh tokens, client secrets).
        u"|\\b(AKIA|ASIA)[0-9A-Z]{16}\\b"
        u"|\\bAIza[0-9A-Za-z_\\-]{30,}"
        u"|\\bya29\\.[0-9A-Za-z_\\-]{20,}"
        u"|(?<![A-Za-z0-9/])1//0[0-9A-Za-z_\\-]{30,}"
        u"|\\bGOCSPX-[A-Za-z0-9_\\-]{20,}"
        // Azure AD client secrets ("…Q~…").
        u"|(?<![A-Za-z0-9_~.\\-])[A-Za-z0-9_~.]{3}[0-9]Q~[A-Za-z0-9_~.\\-]{30,}"
        // GitHub, GitLab, Hugging Face, npm, PyPI, Docker Hub.
        u"|\\bgh[pousr]_[A-Za-z0-9]{20,}"
        u"|\\bgithub_pat_[A-Za-z0-9_]{20,}"
        u"|\\bgl(pat|dt|rt|oas|cbt|ptt|ft|imt|agent|soat|ffct|wt)-[A-Za-z0-9_\\-]{16,}"
        u"|\\bglsa_[A-Za-z0-9]{20,}_[A-Fa-f0-9]{8}"
        u"|\\bglc_[A-Za-z0-9+/]{24,}=*"
        u"|\\bhf_[A-Za-z0-9]{24,}"
        u"|\\bapi_org_[A-Za-z0-9]{24,}"
        u"|\\bnpm_[A-Za-z0-9]{30,}"
        u"|\\bpypi-[A-Za-z0-9_\\-]{40,}"
        u"|\\bdckr_pat_[A-Za-z0-9_\\-]{20,}"
        // Chat platforms: Slack tokens and webhooks, Discord bot tokens and
        // webhooks, Telegram bot tokens.
        u"|\\bxox[abeprs]-[A-Za-z0-9\\-]{10,}"
        u"|\\bxapp-[0-9]-[A-Za-z0-9\\-]{10,}"
        u"|hooks\\.slack\\.com/(services|workflows|triggers)/[A-Za-z0-9_/\\-]{16,}"
        u"|discord(app)?\\.com/api/webhooks/[0-9]+/[A-Za-z0-9_\\-]{20,}"
        u"|\\b[MNO][A-Za-z0-9_\\-]{23,27}\\.[A-Za-z0-9_\\-]{6}\\.[A-Za-z0-9_\\-]{27,}"
        u"|\\b[0-9]{6,12}:AA[A-Za-z0-9_\\-]{30,}"
        // Mail and messaging services: SendGrid, Mailgun, Mailchimp.
        u"|\\bSG\\.[A-Za-z0-9_\\-]{16,}\\.[A-Za-z0-9_\\-]{30,}"
        u"|\\bkey-[0-9a-f]{32}\\b"
        u"|\\b[0-9a-f]{32}-us[0-9]{1,2}\\b"
        // Model services: Groq, xAI, Perplexity, Replicate.
        u"|\\bgsk_[A-Za-z0-9]{40,}"
        u"|\\bxai-[A-Za-z0-9]{40,}"
        u"|\\bpplx-[A-Za-z0-9]{40,}"
        u"|\\br8_[A-Za-z0-9]{30,}"
        // Developer services: Shopify, Linear, Notion, Figma, Postman, New
        // Relic, Sentry, Databricks, DigitalOcean, Vault, Terraform Cloud,
        // Doppler, Supabase, Pulumi, Atlassian, Square, Meta.
        u"|\\bshp(at|ca|pa|ss)_[A-Fa-f0-9]{32}"
        u"|\\blin_(api|oauth)_[A-Za-z0-9]{32,}"
        u"|\\b(secret|ntn)_[A-Za-z0-9]{40,}"
        u"|\\bfigd_[A-Za-z0-9_\\-]{32,}"
        u"|\\bPMAK-[A-Fa-f0-9]{24}-[A-Fa-f0-9]{34}"
        u"|\\bNRAK-[A-Z0-9]{24,}"
        u"|\\bsntry[su]_[A-Za-z0-9+/=_]{40,}"
        u"|\\bdapi[a-f0-9]{32}"
        u"|\\bdo[opr]_v1_[a-f0-9]{64}"
        u"|\\bhv[sb]\\.[A-Za-z0-9_\\-]{24,}"
        u"|\\b[A-Za-z0-9]{14}\\.atlasv1\\.[A-Za-z0-9_\\-]{40,}"
        u"|\\bdp\\.(pt|st|sa|ct|scim|audit)\\.[A-Za-z0-9]{40,}"
        u"|\\bsbp_[a-f0-9]{40}"
        u"|\\bpul-[a-f0-9]{40}"
        u"|\\bATATT3[A-Za-z0-9_\\-=]{100,}"
        u"|\\bsq0(atp|csp)-[0-9A-Za-z_\\-]{22,}"
        u"|\\bEAA[A-Za-z0-9]{80,}"
        u"|\\beyJ[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}"
        u"|\\bBearer\\s+[A-Za-z0-9._~+/\\-]{12,}=*"_s,
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

// "password: hunter2", "my PIN is 1234", "api_key=…", "db_password=…",
// "clientSecret: …", "\"SecretAccessKey\": \"…\"" (quoted, or inside a JSON
// string's escapes): the value goes. A quoted value ends at its quote. The
// words before the label join it with "_", "-" or a capital letter; each
// piece is matched atomically so a long mixed-case word cannot make the
// search backtrack through every way of cutting it.
const QRegularExpression& labelledSecrets()
{
    static const QRegularExpression pattern(
        u"(?<![A-Za-z0-9])(?:(?>[A-Za-z0-9]+)[_-]|(?-i:(?>[A-Z]*[a-z0-9]+)(?=[A-Z])))*"
        u"(pass(word|wd|phrase)?|pin|passcode|secret|token|api[ _-]?key|"
        u"access[ _-]?key|private[ _-]?key|credentials?|"
        u"(?:account|shared[ _-]?access|signing|master|encryption|storage|subscription|client)[ _-]?key)\\b(?:\\\\?[\"'])?(\\s*(is|was|=|:)\\s*|\\s+)(\\\\?[\"']?)"
        u"(?![\\[{])((?:[^\\s\"'\\\\]|\\\\(?![\"']))+)"_s,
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
        // "sshpass -p hunter2 ssh …", "docker login -u me -p hunter2".
        QRegularExpression(u"\\b(sshpass\\b[^\\n|;&]*?\\s-p|docker\\s+login\\b[^\\n|;&]*?\\s-p(?=\\s))\\s*['\"]?(?<v>[^\\s'\"]+)"_s),
        // "--password hunter2", "--client-secret=…", "--api-key …": a flag
        // that names a secret takes the word after it ("--password-stdin"
        // takes none).
        QRegularExpression(u"(?<![\\w-])--(?:[A-Za-z0-9]+-)*(password|passwd|passphrase|secret|token|api-?key|access-key|"
                           u"secret-key|private-key)(=|\\s+)['\"]?(?<v>[^\\s'\"-][^\\s'\"]*)"_s,
                           QRegularExpression::CaseInsensitiveOption),
        // "curl -u admin:S3cret", "--user=admin:S3cret": the part after the name.
        QRegularExpression(u"(^|\\s)(-u\\s*|--user[=\\s]\\s*)['\"]?[^\\s:'\"]+:(?<v>[^\\s'\"]+)"_s),
        // Azure connection strings: the account or shared access key, a
        // base64 value kept whole (its "/" and "+" cut it into pieces no
        // other rule sees), and a shared access signature ("…&sig=…").
        QRegularExpression(u"\\b(?:Account|SharedAccess)Key=(?<v>[A-Za-z0-9+/]{16,}={0,2})"_s,
                           QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(u"(?<=[?&;])sig=(?<v>[^&\\s\"';]+)"_s),
        // "https://user:hunter2@host": the password of an address.
        QRegularExpression(u"\\b[A-Za-z][A-Za-z0-9+.-]*://[^\\s/:@]+:(?<v>[^\\s/@]+)@"_s),
        // "Authorization: Basic dXNlcjpwYXNz": the user and password, encoded.
        QRegularExpression(u"\\b(Proxy-)?Authorization\\b\\\\?[\"']?\\s*[:=]\\s*\\\\?[\"']?Basic\\s+(?<v>[A-Za-z0-9+/._~-]+=*)"_s,
                           QRegularExpression::CaseInsensitiveOption),
        // An AWS secret access key near its key id, with or without a label:
        // the first mixed-case run of 40 Base64 characters within a few
        // lines after the id.
        QRegularExpression(u"\\b(AKIA|ASIA)[0-9A-Z]{16}\\b.{0,300}?(?<![A-Za-z0-9/+])"
                           u"(?<v>(?=[A-Za-z0-9/+]{0,39}[a-z])(?=[A-Za-z0-9/+]{0,39}[A-Z])[A-Za-z0-9/+]{40})(?![A-Za-z0-9/+=])"_s,
                           QRegularExpression::DotMatchesEverythingOption),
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

// A content digest: a git commit or a SHA-256 sum, in lower-case hex.
bool isDigest(QStringView word)
{
    return (word.size() == 40 || word.size() == 64)
           && std::all_of(word.begin(), word.end(), [](QChar c) { return c.isDigit() || (c >= u'a' && c <= u'f'); });
}

// The Base64 payloads of "data:" addresses (an image pasted inline): file
// content, not a credential, however random it looks.
QList<std::pair<qsizetype, qsizetype>> dataPayloads(const QString& text)
{
    static const QRegularExpression pattern(u"\\bdata:[A-Za-z0-9.+/-]*(;[A-Za-z0-9=.+-]*)*;base64,[A-Za-z0-9+/]+=*"_s);
    QList<std::pair<qsizetype, qsizetype>> spans;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        spans.append({match.capturedStart(), match.capturedEnd()});
    }
    return spans;
}

// The text with every random-looking long word replaced.
QString withoutRandomWords(const QString& text, bool* found = nullptr)
{
    const QList<std::pair<qsizetype, qsizetype>> payloads =
        text.contains(u"base64,"_s) ? dataPayloads(text) : QList<std::pair<qsizetype, qsizetype>>();
    const auto inPayload = [&payloads](qsizetype start) {
        return std::any_of(payloads.begin(), payloads.end(),
                           [start](const auto& span) { return start >= span.first && start < span.second; });
    };
    QString result;
    qsizetype from = 0;
    QRegularExpressionMatchIterator matches = longWords().globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (!looksRandom(match.capturedView()) || isDigest(match.capturedView()) || inPayload(match.capturedStart()))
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

QString redacted(const QString& text, const QStringList& knownSecrets)
{
    QString line = text;
    for (const QString& secret : knownSecrets) {
        if (!secret.isEmpty())
            line.replace(secret, kRedacted);
    }
    line = withoutPlacedSecrets(line);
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
    // The name's words, whether joined by "_", "-", "." or blanks or written
    // in camelCase: "SecretAccessKey" and "secret_access_key" are both
    // secret, an "AccessKeyId" or "inputTokens" is not.
    static const QRegularExpression wordPattern(u"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+"_s);
    QStringList words;
    QRegularExpressionMatchIterator matches = wordPattern.globalMatch(name.trimmed());
    while (matches.hasNext())
        words.append(matches.next().captured().toLower());
    if (words.isEmpty())
        return false;
    static const QStringList lastWords{u"password"_s, u"passwd"_s, u"passphrase"_s, u"passcode"_s, u"secret"_s,
                                       u"token"_s, u"credential"_s, u"credentials"_s, u"authorization"_s,
                                       u"cookie"_s, u"apikey"_s, u"accesskey"_s, u"privatekey"_s,
                                       u"secretkey"_s, u"clientsecret"_s};
    static const QStringList keyKinds{u"api"_s,     u"access"_s,     u"private"_s,    u"secret"_s,
                                     u"account"_s, u"signing"_s,    u"master"_s,     u"encryption"_s,
                                     u"storage"_s, u"subscription"_s};
    static const QStringList aloneWords{u"pass"_s, u"pin"_s, u"auth"_s};
    const QString& last = words.last();
    if (lastWords.contains(last) || last.endsWith(u"password"_s) || last.endsWith(u"passwd"_s))
        return true;
    if (last == u"key"_s && words.size() >= 2 && keyKinds.contains(words.at(words.size() - 2)))
        return true;
    return words.size() == 1 && aloneWords.contains(last);
}

namespace {

bool isIdentifierName(const QString& name)
{
    return name == u"id"_s || name.endsWith(u"ID"_s) || name.endsWith(u"Id"_s);
}

QJsonValue redactedValue(const QJsonValue& value, const QStringList& knownSecrets, bool secretName, bool keepIdentifiers)
{
    // Under a secret's name only what could hold one goes: a flag or an
    // empty text says nothing.
    if (secretName && !value.isNull() && !value.isUndefined() && !value.isBool()
        && !(value.isString() && value.toString().isEmpty()))
        return QJsonValue(kRedacted);
    if (value.isString())
        return redacted(value.toString(), knownSecrets);
    if (value.isArray()) {
        QJsonArray elements;
        for (const QJsonValue& element : value.toArray())
            elements.append(redactedValue(element, knownSecrets, false, keepIdentifiers));
        return elements;
    }
    if (value.isObject()) {
        QJsonObject members = value.toObject();
        for (auto it = members.begin(); it != members.end(); ++it) {
            const QString key = it.key();
            if (keepIdentifiers && isIdentifierName(key) && !isSecretName(key) && it.value().isString()
                && !credentialShapes().match(it.value().toString()).hasMatch()
                && std::none_of(knownSecrets.begin(), knownSecrets.end(), [&it](const QString& secret) {
                       return !secret.isEmpty() && it.value().toString().contains(secret);
                   }))
                continue;
            it.value() = redactedValue(it.value(), knownSecrets, isSecretName(key), keepIdentifiers);
        }
        return members;
    }
    return value;
}

} // namespace

QJsonValue redactedJson(const QJsonValue& value, const QStringList& knownSecrets, bool secretName)
{
    return redactedValue(value, knownSecrets, secretName, false);
}

QJsonValue redactedRecord(const QJsonValue& value, const QStringList& knownSecrets)
{
    return redactedValue(value, knownSecrets, false, true);
}

} // namespace SecretRedaction
