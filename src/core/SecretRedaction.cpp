#include "core/SecretRedaction.h"
#include "core/SecretValues.h"

#include "core/Logging.h"
#include "core/ShownText.h"
#include "core/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QRegularExpression>
#include <QSet>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kRedacted = QString::fromLatin1(SecretRedaction::kRedacted);

// Well-known key shapes, private-key blocks (PEM, OpenSSH, PGP, age) and
// bearer headers. The token formats are the ones the services document (a
// fixed prefix, then a run of their alphabet); the lengths asked for are a
// little below the documented ones, so a token cut short still goes.
const QRegularExpression& credentialShapes()
{
    static const QRegularExpression& pattern = *new QRegularExpression(
        u"-----BEGIN[A-Z ]*PRIVATE KEY( BLOCK)?-----.*?(-----END[A-Z ]*PRIVATE KEY( BLOCK)?-----|$)"
        // The SSH2 (RFC 4716) armour of a private key, as ssh.com's tools
        // and PuTTY export it.
        u"|---- BEGIN[A-Z0-9 ]*PRIVATE KEY ----.*?(---- END[A-Z0-9 ]*PRIVATE KEY ----|$)"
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
        u"|\\bxox[abceprs]-[A-Za-z0-9\\-]{10,}"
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
        // Doppler, Supabase, Pulumi, Atlassian, Square (its older and its
        // "EAAA" access tokens), Meta.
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
        u"|\\bEAAA[A-Za-z0-9_\\-+=]{50,}"
        u"|\\bEAA[A-Za-z0-9]{80,}"
        // Heroku API keys, Fly.io tokens (macaroons, one or more joined by
        // ","), OpenAI session keys.
        u"|\\bHRKU-[A-Za-z0-9_\\-]{30,}"
        u"|\\bFlyV1\\s++fm[12][a-z]?_[A-Za-z0-9+/=_,\\-]{20,}"
        u"|\\bsess-[A-Za-z0-9]{40}\\b"
        // PlanetScale service tokens and passwords; Tailscale auth, API and
        // client keys.
        u"|\\bpscale_(tkn|pw|oauth)_[A-Za-z0-9_.\\-]{31,}[A-Za-z0-9_\\-]"
        u"|\\btskey-[A-Za-z0-9\\-]{20,}"
        // A JWT starts where its run of letters starts: one after a "-" inside
        // such a run would make every "-" a start of a search to its end.
        u"|(?<![A-Za-z0-9_\\-])eyJ[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}"
        // Password hashes, as htpasswd, shadow, LDAP, Dovecot and web
        // frameworks keep them ("$2y$05$…", "$6$rounds=5000$…", "$apr1$…",
        // "{SSHA}…", "{PLAIN}…", "pbkdf2_sha256$…"): the whole hash, its "."
        // and "/" included, as one who has it can try passwords against it.
        // Its fields end in "$"; the last, the hash itself, is long. The
        // fields are few and short: a start reads only as far as they may
        // go, not through a run of "$" fields to its end ("-$1$-$1$…").
        u"|(?:(?<![\\w$])\\$(?:1|2[abxy]?|5|6|7|y|gy|apr1|md5|sha1|argon2(?:id|i|d)|scrypt|pbkdf2(?:-sha(?:1|256|512))?)"
        u"|\\b(?:pbkdf2_sha(?:1|256)|bcrypt_sha256|argon2|pbkdf2:sha(?:1|256|512)(?::[0-9]++)?|scrypt:[0-9]++:[0-9]++:[0-9]++))"
        u"\\$(?:[A-Za-z0-9./+=,\\-]{0,128}+\\$){0,8}+[A-Za-z0-9./+=]{16,}+"
        u"|\\{(?:S?SHA(?:1|224|256|384|512)?|S?MD5|CRYPT|PLAIN|CLEAR|CLEARTEXT|BLF-CRYPT|SHA(?:256|512)-CRYPT"
        u"|PBKDF2(?:-SHA(?:1|256|512))?|ARGON2I?D?|SCRAM-SHA-(?:1|256))\\}[^\\s:'\"]++"
        u"|\\bBearer\\s+[A-Za-z0-9._~+/\\-]{12,}=*"_s,
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

// A value in quotes, after its opening quote (the group "qc"): up to the
// same quote unescaped, blanks and the other quote included, within its
// line ("correct horse battery staple"). After a quote written as an escape
// (the group "esc": JSON inside a JSON string) it ends at that escape.
QString quotedValue(bool escapedQuotes)
{
    const QString plain = u"(?:[^\\\\\\n\"'`]++|\\\\[^\\n]|(?!\\k<qc>)[\"'`])++"_s;
    if (!escapedQuotes)
        return plain;
    return u"(?(<esc>)(?:[^\\\\\\n]++|\\\\(?!\\k<qc>))++|"_s + plain + u")"_s;
}

// "password: hunter2", "my PIN is 1234", "api_key=…", "db_password=…",
// rclone's second "password2 = …",
// "clientSecret: …", "\"SecretAccessKey\": \"…\"" (quoted, or inside a JSON
// string's escapes): the value goes. A quoted value ends at its quote. The
// label starts a word, follows a "_" or "-", is the capitalised end of a
// camelCase name, or ends a name of words joined in one case after a word
// that says whose it is ("dbpassword", "identitytoken", "MYSQLROOTPASSWORD"),
// or follows an escape ("%26password%3D…"). Between the label and its value
// may stand the end of a subscript ("config['SECRET_KEY'] = …"), a
// Markdown emphasis ("**Password:** …"), a table's cell border
// ("| Password | … |") or a tab, and a YAML block's mark ("password: |"):
// that is all the words before it can add, so nothing
// before the label is searched (a pattern that took the joined words in
// would search the whole run of them again from each of its letters).
const QRegularExpression& labelledSecrets()
{
    static const QRegularExpression& pattern = *new QRegularExpression(
        u"(?:(?<![A-Za-z0-9])|(?-i:(?<=[a-z0-9])(?=[A-Z]))"
        u"|(?<=db|root|admin|user|login|access|refresh|auth|api|app|identity|registry|session|bot|client|master|my|sql)"
        u"|(?<=%[0-9A-F]{2}))"
        u"(?:pass(?:word|wd|phrase)?|pin|passcode|secret|token|api[ _-]?key|access[ _-]?key|private[ _-]?key|"
        u"credentials?|(?:account|shared[ _-]?access|signing|master|encryption|storage|subscription|client|"
        u"preshared|secret|auth)[ _-]?key|identified\\s++by)[0-9]{0,2}+(?![A-Za-z0-9])(?:\\\\?[\"']\\]?|[*_]{1,3})?"
        u"(?:(?<tab>\\t)[ \\t]*+|[ \\t]*+(?<cell>\\|)[ \\t]*+"
        u"|\\s*+(?<sep>(?:is|was)\\b:?|===?|!==?|=>|:=|=|:|%3[DA])\\s*+(?:[*_]{1,3}\\s*+)?(?:[|>][-+]?[1-9]?[ \\t]*+\\r?\\n[ \\t]*+)?|\\s++)"
        u"(?<q>(?:[bruf]{1,2}(?=[\"']))?(?<esc>\\\\)?(?<qc>[\"'`]))?(?![\\[{])(?<v>(?(<qc>)"_s
            + quotedValue(true) + u"|(?(<cell>)(?:[^|\\s]++|[ \\t]++(?=[^|\\s]))++|(?:\\\\[nrt])*+(?:[^\\s\"'\\\\]++|\\\\(?![\"'nrt]))++)))"_s,
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Credentials that stand in an address, a credential file or a command
// without a label of their own; the value to take out is the group named
// "v". Every value that is base64 is taken whole: its "/", "+" and "="
// would cut it into pieces that no other rule sees as a key.
const QList<QRegularExpression>& placedSecrets()
{
    static const QList<QRegularExpression>& patterns = *new QList<QRegularExpression>{
        // "curl -u admin:S3cret", "--user=admin:S3cret", a proxy's "-U
        // admin:S3cret", Samba's "-U 'CORP\\me%S3cret'": the part after the name.
        QRegularExpression(u"(^|\\s)(-u\\s*|--user[=\\s]\\s*)['\"]?[^\\s:'\"]+:(?<v>[^\\s'\"]+)"_s),
        QRegularExpression(u"(^|\\s)(-U\\s*|--proxy-user[=\\s]\\s*)['\"]?[^\\s:%'\"]+[:%](?<v>[^\\s'\"]+)"_s),
        QRegularExpression(u"(^|\\s)(-u\\s*|--user[=\\s]\\s*)['\"]?[^\\s:%'\"]+%(?<v>[^\\s'\"]+)"_s),
        // An ODBC connection string's "PWD=…;", or a password in braces
        // ("Pwd={two words;and more}", "}}" for a brace; one never closed
        // runs to the end of its line).
        QRegularExpression(u"(?<=;)\\s*+(?:pwd|password)\\s*+=\\s*+(?<v>\\{(?:[^}\\n]++|\\}\\})*+\\}?|[^;\\s\"']++)"_s,
                           QRegularExpression::CaseInsensitiveOption),
        // Azure connection strings: the account or shared access key and a
        // shared access signature ("…&sig=…").
        QRegularExpression(u"\\b(?:Account|SharedAccess)Key=(?<v>[A-Za-z0-9+/]{16,}={0,2})"_s,
                           QRegularExpression::CaseInsensitiveOption),
        // A signed address's signature ("sig=", S3's "X-Amz-Signature=",
        // "X-Goog-Signature=", CloudFront's "Signature="): whoever has it
        // has the access it grants, a hex one too.
        QRegularExpression(u"(?<=[?&;])(?:[A-Za-z0-9]++[\\-_.])*+(?:sig|signature)=(?<v>[^&\\s\"';]+)"_s,
                           QRegularExpression::CaseInsensitiveOption),
        // PowerShell's plain text made a secure string: "ConvertTo-SecureString
        // 'hunter2' -AsPlainText" (a variable, "$plain", holds none).
        QRegularExpression(u"\\bConvertTo-SecureString\\s++(?:-String\\s++)?+(?<q>[\"']?)(?<v>(?![$-])[^\\s\"']++)"_s,
                           QRegularExpression::CaseInsensitiveOption),
        // Laravel's "APP_KEY=base64:…".
        QRegularExpression(u"\\b[A-Z0-9_]*KEY=[\"']?base64:(?<v>[A-Za-z0-9+/]++=*+)"_s),
        // The password of an address, with or without a user name:
        // "https://user:hunter2@host", "redis://:hunter2@host:6379/0".
        // A password with an "@" of its own ("p@ss") runs to the last "@"
        // before the host, as address parsers read it.
        QRegularExpression(u"(?<=[A-Za-z0-9])://[^\\s/:@]*+:(?<v>[^\\s/]+)@"_s),
        // "Authorization: Basic dXNlcjpwYXNz": the user and password, encoded.
        QRegularExpression(u"\\b(Proxy-)?Authorization\\b\\\\?[\"']?\\s*[:=]\\s*\\\\?[\"']?Basic\\s+(?<v>[A-Za-z0-9+/._~-]+=*)"_s,
                           QRegularExpression::CaseInsensitiveOption),
        // An AWS secret access key near its key id, with or without a label:
        // the first mixed-case run of 40 Base64 characters within a few
        // lines after the id.
        QRegularExpression(u"\\b(AKIA|ASIA)[0-9A-Z]{16}\\b.{0,300}?(?<![A-Za-z0-9/+])"
                           u"(?<v>(?=[A-Za-z0-9/+]{0,39}[a-z])(?=[A-Za-z0-9/+]{0,39}[A-Z])[A-Za-z0-9/+]{40})(?![A-Za-z0-9/+=])"_s,
                           QRegularExpression::DotMatchesEverythingOption),
        // A ".pgpass" line, "host:port:database:user:password" ("*" for any
        // host or port, "\:" for a colon in a field): the last field. One
        // more unescaped colon makes it something else (an IPv6 address).
        // A field starts after a blank, a quote or a sign that no escape
        // made part of a field, or a run of escaped quotes (\"\"…) would
        // be read again from each of them.
        QRegularExpression(u"(?<![^\\s'\"=(>])(?<!\\\\.)(?:[A-Za-z0-9._\\-*\\[\\]%]++|\\\\.)++:(?:[0-9]{1,5}|\\*):"
                           u"(?:[^\\s\\\\:]++|\\\\.)++:(?:[^\\s\\\\:]++|\\\\.)++:"
                           u"(?<v>(?:[^\\s\\\\:'\"]++|\\\\.|['\"](?=\\S))++)(?=[\"']?(?!\\S))"_s),
        // A ".netrc" entry: "machine <host> login <user> password <pw>",
        // the login also right after the password, or the "default" entry.
        // Without a login it is prose ("the machine learning password reset").
        QRegularExpression(u"(?<![A-Za-z0-9_\\-])(?:machine\\s++\\S++(?:(?:\\s++(?:login|account|port)\\s++\\S++)++\\s++password"
                           u"|\\s++password(?=\\s++\\S++\\s++(?:login|account)\\b))"
                           u"|default(?:\\s++(?:login|account)\\s++\\S++)++\\s++password)\\s++(?<v>\\S++)"_s),
        // A shadow line's hash in the old DES form ("name:ab01FAX.bQRSU:19000:0:…"):
        // thirteen characters between the name and the day of its change.
        QRegularExpression(u"(?<![^\\n])[a-z_][a-z0-9_.\\-]*+\\$?:(?<v>[./A-Za-z0-9]{13}):[0-9]*+:[0-9]*+:"_s),
        // Docker's "config.json" ("auth": "<base64 of user:password>") and
        // ".npmrc" ("_auth=<base64>").
        QRegularExpression(u"(?<![A-Za-z0-9_])\\\\?[\"']auth\\\\?[\"']\\s*+:\\s*+\\\\?[\"'](?<v>[A-Za-z0-9+/]++=*+)"_s),
        QRegularExpression(u"(?<![A-Za-z0-9])_auth\\s*+=\\s*+[\"']?(?<v>[A-Za-z0-9+/]++=*+)"_s),
    };
    return patterns;
}

// "PGPASSWORD=…", "GITHUB_TOKEN=…": an environment variable's value. The
// name is read whole and checked first, and only a secret's value is read,
// so a run of names ("A=A=A=…", a query of upper-case keys) is read once.
const QRegularExpression& environmentVariableNames()
{
    static const QRegularExpression& pattern = *new QRegularExpression(u"\\b(?<name>[A-Z0-9_]++)="_s);
    return pattern;
}

const QRegularExpression& environmentVariableValue()
{
    static const QRegularExpression& pattern = *new QRegularExpression(u"(?<qc>[\"'])?(?<v>(?(<qc>)"_s + quotedValue(false) + u"|[^\\s\"']++))"_s);
    return pattern;
}

bool isSecretVariableName(QStringView name)
{
    // "MYSQL_PWD" is a password; "PWD" and "OLDPWD" are folders.
    static const QRegularExpression& secretWord = *new QRegularExpression(u"PASSWORD|PASSWD|SECRET|TOKEN|API_?KEY|ACCESS_KEY|_PWD$"_s);
    return secretWord.match(name).hasMatch();
}

// "--password hunter2", "--client-secret=…", "--api-key …", "-token …",
// keytool's "-storepass …": a flag whose name ends in a secret's takes the
// word after it, or the whole of a quoted one ("--password-stdin" takes
// none). The name is read whole and checked after, so a long name
// is read once.
const QRegularExpression& flagNames()
{
    static const QRegularExpression& pattern = *new QRegularExpression(u"(?<![\\w-])--?(?<name>[A-Za-z0-9]++(?:-[A-Za-z0-9]++)*+)(?=[=\\s])"_s);
    return pattern;
}

const QRegularExpression& flagValue()
{
    static const QRegularExpression& pattern = *new QRegularExpression(u"(?:=|\\s++)(?<qc>['\"])?(?<v>(?(<qc>)"_s + quotedValue(false)
                                            + u"|[^\\s'\"-][^\\s'\"]*+))"_s);
    return pattern;
}

bool isSecretFlagName(QStringView name)
{
    static const QStringList& endings = *new QStringList{u"password"_s,   u"passwd"_s,     u"passphrase"_s, u"secret"_s,
                                     u"token"_s,      u"api-key"_s,    u"apikey"_s,     u"access-key"_s,
                                     u"secret-key"_s, u"private-key"_s, u"storepass"_s, u"keypass"_s};
    const QString lower = name.toString().toLower();
    return std::any_of(endings.begin(), endings.end(), [&lower](const QString& ending) {
        // Java's key tools write their passwords' flags as one word
        // ("-srcstorepass", "-destkeypass").
        return lower == ending || lower.endsWith(u'-' + ending)
               || (ending.endsWith(u"pass"_s) && lower.endsWith(ending));
    });
}

// A long unbroken run of letters and digits (with "-" and "_").
const QRegularExpression& longWords()
{
    static const QRegularExpression& pattern = *new QRegularExpression(u"(?<![A-Za-z0-9_\\-])[A-Za-z0-9_\\-]{24,}"_s);
    return pattern;
}

// A compact date and time stamp ("20261217T183102Z", "20261217"), as the
// app and many tools put in file names: a piece of a word that tells when,
// not a key.
bool isTimeStamp(QStringView piece)
{
    const auto digitsUpTo = [&piece](qsizetype from) {
        while (from < piece.size() && piece.at(from).isDigit())
            ++from;
        return from;
    };
    qsizetype at = digitsUpTo(0);
    if (at != 8)
        return false;
    if (at < piece.size() && piece.at(at) == u'T') {
        const qsizetype time = digitsUpTo(at + 1);
        if (time - at - 1 < 4)
            return false;
        at = time;
    }
    if (at < piece.size() && piece.at(at) == u'Z')
        ++at;
    return at == piece.size();
}

// Whether such a run looks random, as keys, hashes and session ids do,
// rather than like a slug of words ("repo-name-2024-final-version"): it
// mixes letters and digits, and one of its pieces between "-" and "_" is
// long. A piece that is a time stamp counts as a word.
bool looksRandom(QStringView word)
{
    int letters = 0;
    int digits = 0;
    qsizetype longestPiece = 0;
    for (qsizetype start = 0; start <= word.size();) {
        qsizetype end = start;
        while (end < word.size() && word.at(end) != u'-' && word.at(end) != u'_')
            ++end;
        const QStringView piece = word.sliced(start, end - start);
        if (!isTimeStamp(piece)) {
            longestPiece = std::max(longestPiece, piece.size());
            for (const QChar c : piece)
                ++(c.isDigit() ? digits : letters);
        }
        start = end + 1;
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
    static const QRegularExpression& pattern = *new QRegularExpression(u"\\bdata:[A-Za-z0-9.+/-]*+(?:;(?!base64,)[A-Za-z0-9=.+-]*+)*+;base64,[A-Za-z0-9+/]++=*+"_s);
    QList<std::pair<qsizetype, qsizetype>> spans;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        spans.append({match.capturedStart(), match.capturedEnd()});
    }
    return spans;
}

using ShownText::FoldedText;
using ShownText::pointAt;
using ShownText::Reading;
using ShownText::readingOf;
using ShownText::valueReading;

// Values sought in a text all at once: one automaton (Aho-Corasick) over
// their units, so the text is read once however many values there are, and
// a value that repeats itself ("aaaa…") costs no more than any other. The
// text is read as it shows: what rendering drops is passed over, any run
// of blanks is a value's blank, and a run that holds a line break is a
// blank or nothing (a line wrapped at a value's blank, or inside a word of
// it). The readings of such breaks are followed side by side; they meet
// again as they reach the same place in the automaton.
// How a value is sought: as it reads shown in any letter case or as it is
// written, or unit for unit as given (nothing passed over, no blank read as
// another).
enum class Seeking { anyCase, asWritten, asGiven };

class ValueAutomaton {
public:
    ValueAutomaton(const QStringList& values, Seeking seeking) : m_asGiven(seeking == Seeking::asGiven)
    {
        m_nodes.emplace_back();
        for (const QString& value : values) {
            const QString units = m_asGiven ? ShownText::wellFormed(value)
                                            : valueReading(seeking == Seeking::anyCase ? FoldedText(value).text() : value);
            if (units.isEmpty())
                continue;
            int node = 0;
            for (const QChar unit : units) {
                const quint64 key = edgeKey(node, unit.unicode());
                const auto found = m_edges.find(key);
                if (found != m_edges.end()) {
                    node = found->second;
                    continue;
                }
                const int depth = m_nodes[std::size_t(node)].depth + 1;
                const int letters = m_nodes[std::size_t(node)].letters + (unit == u' ' && !m_asGiven ? 0 : 1);
                m_nodes.emplace_back();
                node = int(m_nodes.size()) - 1;
                m_nodes.back().depth = depth;
                m_nodes.back().letters = letters;
                m_edges.emplace(key, node);
            }
            const int content = int(m_asGiven ? units.size() : units.size() - units.count(u' '));
            Node& end = m_nodes[std::size_t(node)];
            end.content = std::max(end.content, content);
            m_longestContent = std::max(m_longestContent, content);
        }
        // Breadth first, each node's failure link (its longest proper suffix
        // that begins a value) and the longest value that ends its text
        // (the one with the most content: they are suffixes of each other).
        std::vector<std::vector<std::pair<char16_t, int>>> children(m_nodes.size());
        for (const auto& [key, child] : m_edges)
            children[std::size_t(key >> 16)].push_back({char16_t(key & 0xFFFF), child});
        std::deque<int> queue(children[0].size());
        std::transform(children[0].begin(), children[0].end(), queue.begin(), [](const auto& edge) { return edge.second; });
        while (!queue.empty()) {
            const int node = queue.front();
            queue.pop_front();
            for (const auto& [unit, next] : children[std::size_t(node)]) {
                int fail = m_nodes[std::size_t(node)].fail;
                int target = child(fail, unit);
                while (target < 0 && fail != 0) {
                    fail = m_nodes[std::size_t(fail)].fail;
                    target = child(fail, unit);
                }
                Node& entry = m_nodes[std::size_t(next)];
                entry.fail = std::max(target, 0);
                entry.content = std::max(entry.content, m_nodes[std::size_t(entry.fail)].content);
                queue.push_back(next);
            }
        }
    }

    bool isEmpty() const { return m_nodes.size() <= 1; }

    // The runs of `units` that hold a value, from its first unit to its
    // last (the blanks, breaks and unseen units inside it too): at each end
    // the longest value ending there (a shorter one sits inside it).
    template <typename Found>
    void find(const QString& units, Found&& found) const
    {
        if (isEmpty())
            return;
        // Where the last content units stand, as many as the longest value
        // holds: a value's first unit is found by its count of them, the
        // same in every reading of the breaks.
        std::vector<qsizetype> recent(std::size_t(m_longestContent) + 1);
        qsizetype contentRead = 0;
        // What a reading given up (settle) might still have found: from
        // where its value would begin, as many content units on as the
        // longest value holds. Taken whole, as a search given up is.
        qsizetype givenUpFrom = -1;
        int givenUpLeft = 0;
        qsizetype contentEnd = 0;
        const auto giveUp = [&](int letters) {
            if (letters <= 0)
                return;
            const qsizetype start = recent[std::size_t((contentRead - letters) % qsizetype(recent.size()))];
            givenUpFrom = givenUpFrom < 0 ? start : std::min(givenUpFrom, start);
            givenUpLeft = m_longestContent;
        };
        std::vector<int> states{0};
        std::vector<int> next;
        for (qsizetype at = 0; at < units.size();) {
            const auto [point, length] = pointAt(units, at);
            const Reading reading = m_asGiven ? Reading::content : readingOf(point);
            if (reading == Reading::unseen) {
                at += length;
                continue;
            }
            if (reading != Reading::content) {
                // The whole run of blanks, breaks and unseen units.
                const ShownText::QuietRun run = ShownText::quietRunAt(units, at);
                const bool broken = run.broken;
                at = run.end;
                next.clear();
                for (const int state : states) {
                    next.push_back(step(state, u' '));
                    if (broken)
                        next.push_back(state);
                }
                giveUp(settle(next));
                states.swap(next);
                continue;
            }
            for (int k = 0; k < length; ++k) {
                const qsizetype unitAt = at + k;
                recent[std::size_t(contentRead % qsizetype(recent.size()))] = unitAt;
                ++contentRead;
                contentEnd = unitAt + 1;
                int longest = 0;
                for (int& state : states) {
                    state = step(state, length == 1 ? char16_t(point) : units.at(unitAt).unicode());
                    longest = std::max(longest, m_nodes[std::size_t(state)].content);
                }
                if (states.size() > 1)
                    giveUp(settle(states));
                if (longest > 0) {
                    const qsizetype first = recent[std::size_t((contentRead - longest) % qsizetype(recent.size()))];
                    found(first, unitAt + 1);
                }
                if (givenUpFrom >= 0 && --givenUpLeft <= 0) {
                    found(givenUpFrom, unitAt + 1);
                    givenUpFrom = -1;
                }
            }
            at += length;
        }
        if (givenUpFrom >= 0)
            found(givenUpFrom, contentEnd);
    }

private:
    struct Node {
        int fail = 0;
        int depth = 0;
        // The content units (all but blanks) of its own text.
        int letters = 0;
        // The content units (all but blanks) of the longest value that ends
        // this node's text; 0: none.
        int content = 0;
    };
    // Readings followed side by side, at most: past that, the ones that
    // read least of a value so far give way, and what they might still
    // find is taken (find). Each break doubles them only
    // while a value's reading goes on through it, and they meet again
    // where they read the same, so a text must hold values' pieces between
    // many breaks to come near it.
    static constexpr std::size_t kMostReadings = 64;

    static quint64 edgeKey(int node, char16_t unit) { return (quint64(node) << 16) | unit; }
    int child(int node, char16_t unit) const
    {
        const auto found = m_edges.find(edgeKey(node, unit));
        return found == m_edges.end() ? -1 : found->second;
    }
    int step(int node, char16_t unit) const
    {
        int next = child(node, unit);
        while (next < 0 && node != 0) {
            node = m_nodes[std::size_t(node)].fail;
            next = child(node, unit);
        }
        return std::max(next, 0);
    }
    // The readings once each, the start left out when any other goes on;
    // the most content units a reading given up had read (0: none given up).
    int settle(std::vector<int>& states) const
    {
        if (states.size() < 2)
            return 0;
        std::sort(states.begin(), states.end());
        states.erase(std::unique(states.begin(), states.end()), states.end());
        if (states.size() > 1 && states.front() == 0)
            states.erase(states.begin());
        if (states.size() > kMostReadings) {
            std::nth_element(states.begin(), states.begin() + kMostReadings, states.end(), [this](int a, int b) {
                return m_nodes[std::size_t(a)].depth > m_nodes[std::size_t(b)].depth;
            });
            int letters = 0;
            for (auto it = states.begin() + kMostReadings; it != states.end(); ++it)
                letters = std::max(letters, m_nodes[std::size_t(*it)].letters);
            states.resize(kMostReadings);
            return letters;
        }
        return 0;
    }

    std::vector<Node> m_nodes;
    std::unordered_map<quint64, int> m_edges;
    int m_longestContent = 0;
    bool m_asGiven;
};

// Whether a value reads as an ordinary word ("Sunshine", "dolphins"):
// letters alone, shorter than a key. Written in another case it is most
// likely the word (starting a sentence, in a heading), not the secret.
bool readsAsWord(const QString& value)
{
    constexpr qsizetype kKeyLength = 16;
    if (value.size() >= kKeyLength)
        return false;
    const QList<uint> points = value.toUcs4();
    return std::all_of(points.begin(), points.end(), [](uint c) { return QChar::isLetter(char32_t(c)); });
}

// The values a text loses: each in any letter case ("Correct-Horse" for
// "correct-horse", "STRASSE" for "straße"), but one that reads as an
// ordinary word only as it is written. A value whose reading once shown is
// shorter than `shortestReading` (most of it what rendering drops, a run of
// blanks that reads as one) goes only as given: sought as it reads, it would
// be a short word of ordinary text.
class KnownValues {
public:
    explicit KnownValues(const QStringList& values,
                         qsizetype shortestReading = SecretRedaction::kMinimumKnownSecretLength)
        : m_anyCase(filtered(values, shortestReading, Seeking::anyCase), Seeking::anyCase),
          m_asWritten(filtered(values, shortestReading, Seeking::asWritten), Seeking::asWritten),
          m_asGiven(filtered(values, shortestReading, Seeking::asGiven), Seeking::asGiven)
    {
    }

    bool isEmpty() const { return m_anyCase.isEmpty() && m_asWritten.isEmpty() && m_asGiven.isEmpty(); }

    // The runs of the original text that hold a value, `folded` being that
    // text in one letter case (made only when asked for).
    template <typename Folded, typename Found>
    void find(const QString& text, Folded&& folded, Found&& found) const
    {
        if (!m_anyCase.isEmpty()) {
            const FoldedText& units = folded();
            m_anyCase.find(units.text(), [&](qsizetype start, qsizetype end) {
                const auto [from, to] = units.original(start, end);
                found(from, to);
            });
        }
        m_asWritten.find(text, found);
        m_asGiven.find(text, found);
    }

private:
    static QStringList filtered(const QStringList& values, qsizetype shortestReading, Seeking seeking)
    {
        QStringList kept;
        for (const QString& value : values) {
            const Seeking way = valueReading(value).size() < shortestReading ? Seeking::asGiven
                                : readsAsWord(value)                          ? Seeking::asWritten
                                                                              : Seeking::anyCase;
            if (way == seeking)
                kept.append(value);
        }
        return kept;
    }

    ValueAutomaton m_anyCase;
    ValueAutomaton m_asWritten;
    ValueAutomaton m_asGiven;
};

// The remembered secrets, longest first, and the automaton that finds them.
struct RememberedSecrets {
    std::mutex mutex;
    QStringList values;
    std::shared_ptr<const KnownValues> search = std::make_shared<const KnownValues>(QStringList());
};

RememberedSecrets& remembered()
{
    static RememberedSecrets& secrets = *new RememberedSecrets;  // lives until the process ends
    return secrets;
}

// The text as a value may stand in it other than as written: with its
// percent escapes decoded, as a value in an address's query is written
// (ShownText::percentDecoded: "+" as a blank or as itself).
using ShownText::DecodedText;
using ShownText::percentDecoded;

// One run of the rules over a text: each rule marks what it takes out, in
// the text as given, and the marks are joined at the end. No rule sees
// another's "[redacted]", so none can take a value for already handled
// when another took only a piece of it.
class Pass {
public:
    explicit Pass(const QString& text, int failingSearch = -1,
                  qsizetype longest = SecretRedaction::kLongestReadText)
        : m_text(text), m_subject(ShownText::wellFormed(text.left(longest))), m_failingSearch(failingSearch)
    {
        // What lies past the longest text read is not read: it goes, with
        // the word the limit cuts (a secret's first letters do not stay).
        if (text.size() > m_subject.size()) {
            qsizetype cut = m_subject.size();
            while (cut > 0 && m_subject.size() - cut < 256 && !m_subject.at(cut - 1).isSpace())
                --cut;
            take(cut, text.size());
        }
    }

    // The text the rules read: the text given, with a lone surrogate as
    // U+FFFD (one for one, so every position stays).
    const QString& text() const { return m_subject; }
    bool found() const { return !m_spans.empty(); }

    void take(qsizetype start, qsizetype end)
    {
        if (start >= 0 && start < end)
            m_spans.push_back({start, end});
    }
    void take(const QRegularExpressionMatch& match, QStringView group)
    {
        take(match.capturedStart(group), match.capturedEnd(group));
    }

    // Each match of the pattern, in order, to `found`, which says whether
    // it took it; the search goes on after a match taken, and inside one
    // left (at its value "v"), whose value may be the start of the next
    // ("password password: hunter2"). A search the engine gives up on (its
    // match limit, its stack) takes the rest of the text from where that
    // search began: what could not be read does not leave.
    template <typename Found>
    void forEachMatch(const QRegularExpression& pattern, Found&& found)
    {
        qsizetype from = 0;
        while (from < m_subject.size()) {
            const std::optional<QRegularExpressionMatch> match = search(pattern, from);
            if (!match)
                return;
            const qsizetype inside = match->capturedStart(u"v");
            from = found(*match) ? match->capturedEnd() : inside > match->capturedStart() ? inside : match->capturedStart() + 1;
            from = std::max(from, match->capturedStart() + 1);
        }
    }

    // The pattern's first match from `from` (only one that starts there,
    // when `anchored`); none when there is none, or when the engine gave up
    // (its match or stack limit), which takes the rest of the text from
    // `from` and says so in givenUp().
    std::optional<QRegularExpressionMatch> search(const QRegularExpression& pattern, qsizetype from, bool anchored = false)
    {
        const bool givenUp = m_searches++ == m_failingSearch;
        // The subject is checked once, when made: the engine's own check
        // of all of it at each search would make the pass's time grow
        // with the square of its length.
        QRegularExpression::MatchOptions options = QRegularExpression::DontCheckSubjectStringMatchOption;
        if (anchored)
            options |= QRegularExpression::AnchorAtOffsetMatchOption;
        const QRegularExpressionMatch match =
            givenUp ? QRegularExpressionMatch() : pattern.match(m_subject, from, QRegularExpression::NormalMatch, options);
        m_givenUp = givenUp || !match.isValid();
        if (m_givenUp) {
            take(from, m_text.size());
            return std::nullopt;
        }
        if (!match.hasMatch())
            return std::nullopt;
        return match;
    }
    bool givenUp() const { return m_givenUp; }

    // The text read in one letter case, made when first asked for.
    const FoldedText& folded()
    {
        if (!m_folded)
            m_folded.emplace(m_subject);
        return *m_folded;
    }

    // The other ways a value may stand in the text (DecodedText), each with
    // its letter-case reading, made when first asked for.
    struct ValueView {
        DecodedText view;
        std::optional<FoldedText> folded;
    };
    std::vector<ValueView>& valueViews()
    {
        if (!m_valueViews) {
            m_valueViews.emplace();
            for (const bool plusIsBlank : {true, false}) {
                if (std::optional<DecodedText> decoded = percentDecoded(m_subject, plusIsBlank))
                    m_valueViews->push_back({std::move(*decoded), std::nullopt});
            }
        }
        return *m_valueViews;
    }

    QString result() const
    {
        const std::vector<std::pair<qsizetype, qsizetype>> spans = taken();
        return piece(0, m_text.size(), spans.begin(), spans.end());
    }

    // What the rules took, in order, overlapping spans joined.
    std::vector<std::pair<qsizetype, qsizetype>> taken() const
    {
        std::vector<Span> spans = m_spans;
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
        std::vector<std::pair<qsizetype, qsizetype>> joined;
        for (const Span& span : spans) {
            if (!joined.empty() && span.start <= joined.back().second)
                joined.back().second = std::max(joined.back().second, span.end);
            else
                joined.push_back({span.start, span.end});
        }
        return joined;
    }

    // The text from `begin` to `finish` with the taken spans from `first`
    // on (in order, joined) replaced where they fall in it.
    template <typename Iterator>
    QString piece(qsizetype begin, qsizetype finish, Iterator first, Iterator last) const
    {
        QString out;
        qsizetype from = begin;
        for (Iterator it = first; it != last && it->first < finish; ++it) {
            if (it->second <= from)
                continue;
            const qsizetype start = std::max(it->first, from);
            out += QStringView(m_text).mid(from, start - from);
            out += kRedacted;
            from = std::min(it->second, finish);
        }
        out += QStringView(m_text).mid(from, finish - from);
        return out;
    }

private:
    struct Span {
        qsizetype start;
        qsizetype end;
    };

    const QString& m_text;
    const QString m_subject;
    std::vector<Span> m_spans;
    std::optional<FoldedText> m_folded;
    std::optional<std::vector<ValueView>> m_valueViews;
    int m_searches = 0;
    int m_failingSearch;
    bool m_givenUp = false;
};

bool isPlaceholder(QStringView value);

// Each value as the text shows it (across a wrapped line, with what
// rendering drops passed over: ValueAutomaton), and percent-encoded
// (DecodedText): one search of each way the text reads.
void takeKnownValues(Pass& pass, const KnownValues& values)
{
    if (values.isEmpty())
        return;
    values.find(pass.text(), [&pass]() -> const FoldedText& { return pass.folded(); },
                [&pass](qsizetype start, qsizetype end) { pass.take(start, end); });
    for (Pass::ValueView& other : pass.valueViews()) {
        values.find(
            other.view.text,
            [&other]() -> const FoldedText& {
                if (!other.folded)
                    other.folded.emplace(other.view.text);
                return *other.folded;
            },
            [&pass, &other](qsizetype start, qsizetype end) {
                const auto [from, to] = other.view.original(start, end);
                pass.take(from, to);
            });
    }
}

std::shared_ptr<const KnownValues> rememberedSearch()
{
    RememberedSecrets& secrets = remembered();
    std::lock_guard lock(secrets.mutex);
    return secrets.search;
}

void takeShapes(Pass& pass)
{
    pass.forEachMatch(credentialShapes(), [&pass](const QRegularExpressionMatch& match) {
        pass.take(match.capturedStart(), match.capturedEnd());
        return true;
    });
}

// Each name the first pattern finds that `isSecret` says names a secret
// loses the value the second reads right after it, when `isValue` says it
// is one. A value is read only after a secret's name, and the search goes
// on after it.
template <typename IsSecret, typename IsValue>
void takeNamedThenValue(Pass& pass, const QRegularExpression& names, const QRegularExpression& value, IsSecret isSecret,
                        IsValue isValue)
{
    qsizetype from = 0;
    while (from < pass.text().size()) {
        const std::optional<QRegularExpressionMatch> name = pass.search(names, from);
        if (!name)
            return;
        from = std::max(name->capturedEnd(), name->capturedStart() + 1);
        if (!isSecret(name->capturedView(u"name")))
            continue;
        const std::optional<QRegularExpressionMatch> read = pass.search(value, name->capturedEnd(), true);
        if (pass.givenUp())
            return;
        if (read && isValue(read->capturedView(u"v"))) {
            pass.take(*read, u"v");
            from = std::max(from, read->capturedEnd());
        }
    }
}

void takePlacedSecrets(Pass& pass)
{
    for (const QRegularExpression& pattern : placedSecrets())
        pass.forEachMatch(pattern, [&pass](const QRegularExpressionMatch& match) {
            pass.take(match, u"v");
            return true;
        });
    // "GH_TOKEN=$GITHUB_TOKEN" hands on a variable, holding no value.
    takeNamedThenValue(pass, environmentVariableNames(), environmentVariableValue(), isSecretVariableName,
                       [](QStringView value) { return !isPlaceholder(value); });
    takeNamedThenValue(pass, flagNames(), flagValue(), isSecretFlagName, [](QStringView) { return true; });
}

// A stand-in for a value rather than the value: a variable ("$TOKEN",
// "${DB_PASSWORD}", "%PASSWORD%"), a command's output ("$(cat key)", also
// read only to its first blank: "$(gh"), a template's field
// ("{{ secrets.token }}") or a placeholder ("<password>"), as commands in
// instructions and skills write them.
bool isPlaceholder(QStringView value)
{
    static const QRegularExpression& pattern = *new QRegularExpression(
        u"^(?:\\$\\{?[A-Za-z_][A-Za-z0-9_]*+\\}?|\\$\\(.*|%[A-Za-z_][A-Za-z0-9_]*+%|\\{\\{.*\\}\\}|<[^<>]++>)$"_s);
    return pattern.match(value).hasMatch();
}

// The credentials of an "Authorization" header, whatever its scheme
// ("Token …", "SSWS …", "Bot …", none at all), and the values of a
// "Cookie" header (the session of a "Set-Cookie", whose attributes stay;
// curl's "-b"). Digest and signed AWS requests carry their own parameters,
// each a one-time hash of a request, and stay.
void takeHeaderCredentials(Pass& pass)
{
    static const QRegularExpression& authorization = *new QRegularExpression(
        u"\\b(?:Proxy-)?Authorization\\b\\\\?[\"']?\\s*+[:=]\\s*+\\\\?[\"']?"
        u"(?:(?<scheme>[A-Za-z][A-Za-z0-9_\\-]*+)\\s++)?(?<v>[A-Za-z0-9._~+/=\\-]++(?::[A-Za-z0-9._~+/=\\-]++)*+)"_s,
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression& parameterised = *new QRegularExpression(u"^(?:Digest|AWS4-HMAC-SHA256|OAuth)$"_s, QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression& secretLooking = *new QRegularExpression(u"[0-9+/=_~\\-]"_s);
    pass.forEachMatch(authorization, [&pass](const QRegularExpressionMatch& match) {
        const QStringView value = match.capturedView(u"v");
        if (parameterised.match(match.capturedView(u"scheme")).hasMatch() || parameterised.match(value).hasMatch())
            return false;
        // Without a scheme, or after a word of prose, a value reads as one
        // when it is long or not a plain word.
        if (value.size() < 8 && !value.contains(secretLooking))
            return false;
        pass.take(match, u"v");
        return true;
    });
    // curl's cookie option counts within a curl command: the sweep reads
    // the command words and the ends of commands as it goes, so a line of
    // many command words costs no more than its length.
    static const QRegularExpression& cookies = *new QRegularExpression(
        u"(?<curl>\\bcurl\\b)|(?<end>[\\n|;&])"
        u"|(?:\\b(?<set>Set-)?Cookie\\b\\\\?[\"']?\\s*+:|(?<=\\s)(?<option>-b|--cookie)(?=[\\s=]))\\s*+=?\\s*+\\\\?[\"']?"
        u"(?<pairs>[^\\s=;,\"'\\\\]++=[^;\\s,\"'\\\\]*+(?:;\\s*+[^\\s=;,\"'\\\\]++=[^;\\s,\"'\\\\]*+)*+)"_s,
        QRegularExpression::CaseInsensitiveOption);
    bool inCurl = false;
    pass.forEachMatch(cookies, [&pass, &inCurl](const QRegularExpressionMatch& match) {
        if (match.hasCaptured(u"curl") || match.hasCaptured(u"end")) {
            inCurl = match.hasCaptured(u"curl");
            return true;
        }
        if (match.hasCaptured(u"option") && !inCurl)
            return true;
        const qsizetype start = match.capturedStart(u"pairs");
        const QStringView pairs = match.capturedView(u"pairs");
        qsizetype from = 0;
        while (from < pairs.size()) {
            qsizetype end = pairs.indexOf(u';', from);
            if (end < 0)
                end = pairs.size();
            const qsizetype equals = pairs.indexOf(u'=', from);
            if (!isPlaceholder(pairs.mid(equals + 1, end - equals - 1)))
                pass.take(start + equals + 1, start + end);
            // A response sets one cookie; what follows are its attributes.
            if (match.hasCaptured(u"set"))
                break;
            from = end + 1;
        }
        return true;
    });
}

const QRegularExpression& setterCall()
{
    static const QRegularExpression& pattern = *new QRegularExpression(u"(?:set|put|define|env|default|property|item|store|save)$"_s,
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Values whose name stands apart from them in a structure: a call's first
// argument naming the second ("define('DB_PASSWORD', '…')",
// "os.Setenv(\"API_TOKEN\", \"…\")"), an XML element ("<password>…</password>"),
// a name and a value attribute ("<add key=\"ClearTextPassword\" value=\"…\"/>")
// and a property list's key and string. The name is read whole and checked
// after, as a field's name is.
void takeNamedValues(Pass& pass)
{
    static const QList<QRegularExpression>& patterns = *new QList<QRegularExpression>{
        QRegularExpression(u"(?<![\\w$])(?<callee>[A-Za-z_][\\w]*+)\\(\\s*+(?<nq>[\"'])(?<name>[A-Za-z0-9_.\\-]++)\\k<nq>\\s*+,\\s*+(?<qc>[\"'])(?<v>"_s
                           + quotedValue(false) + u")"_s),
        QRegularExpression(u"<(?<name>[A-Za-z_][\\w.:\\-]*+)(?:\\s[^<>]*+)?>(?<v>[^<]++)</\\k<name>\\s*+>"_s),
        QRegularExpression(u"\\b(?:key|name)\\s*+=\\s*+(?<nq>[\"'])(?<name>[A-Za-z0-9_.:\\-]++)\\k<nq>\\s++value\\s*+=\\s*+"
                           u"(?<qc>[\"'])(?<v>"_s + quotedValue(false) + u")"_s,
                           QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(u"<key>\\s*+(?<name>[^<]++)</key>\\s*+<string>(?<v>[^<]++)</string>"_s),
    };
    for (const QRegularExpression& pattern : patterns)
        pass.forEachMatch(pattern, [&pass](const QRegularExpressionMatch& match) {
            const QString name = match.captured(u"name");
            if (!SecretRedaction::isSecretName(name) && !isSecretVariableName(name))
                return false;
            // A call that sets what it names, or names a constant or an
            // environment variable: a list of columns ("values(\"password\",
            // \"email\")") names no value.
            if (match.hasCaptured(u"callee") && !setterCall().match(match.capturedView(u"callee")).hasMatch()
                && name != name.toUpper())
                return false;
            if (isPlaceholder(match.capturedView(u"v")))
                return false;
            pass.take(match, u"v");
            return true;
        });
}

// Passwords given to a command as an option: "mysql -u root -pHunter2"
// (glued to -p, quoted or not), "sshpass -p hunter2 ssh …", "docker login
// -u me -p hunter2", "redis-cli -a …", "sqlcmd -P …", "ldapsearch -w …",
// "zip -P …", "7z a -p…", "lftp -u me,…". Each command takes its password
// after its own option, glued to it or as the next word; the same option
// of another command is something else ("ssh -p 2222", "ps -u root,daemon").
// The command words, the ends of commands and the options are read in one
// sweep, so a line of many command words costs no more than its length.
struct PasswordOption {
    const char16_t* commands;  // the command words, a pattern
    const char16_t* option;
    bool glued;
    bool spaced;
    QChar after = {};  // the password follows this sign in the value ("user,password")
};

const std::vector<PasswordOption>& passwordOptions()
{
    static const std::vector<PasswordOption>& options = *new std::vector<PasswordOption>{
        {u"mysql|mysqldump|mysqladmin|mysqlimport|mysqlcheck|mysqlshow|mysqlsh|mariadb|mariadb-dump|mariadb-admin",
         u"-p", true, false},
        {u"sshpass", u"-p", true, true},
        {u"(?:docker|podman|buildah|skopeo|nerdctl)\\s++login|twine|rabbitmqadmin|mongo|mongosh|mongodump|mongorestore|"
         u"mongoexport|mongoimport|mongostat|mongotop|mongofiles",
         u"-p", false, true},
        {u"redis-cli|valkey-cli|keydb-cli", u"-a", false, true},
        {u"redis-cli|valkey-cli|keydb-cli", u"--pass", false, true},
        {u"sqlcmd|bcp|osql", u"-P", true, true},
        {u"ldapsearch|ldapadd|ldapmodify|ldapdelete|ldappasswd|ldapwhoami|ldapcompare|ldapmodrdn|ldapexop", u"-w", true, true},
        {u"zip|unzip|zipcloak", u"-P", false, true},
        {u"7z|7za|7zr|7zz|rar|unrar", u"-p", true, false},
        {u"lftp", u"-u", false, true, u','},
    };
    return options;
}

void takeCommandPasswords(Pass& pass)
{
    static const QRegularExpression& tokens = *new QRegularExpression([] {
        QString pattern;
        for (std::size_t i = 0; i < passwordOptions().size(); ++i)
            pattern += u"(?<c"_s + QString::number(i) + u">(?<![\\w.\\-/])(?:"_s
                       + QString::fromUtf16(passwordOptions()[i].commands) + u")(?![\\w.\\-]))|"_s;
        return QRegularExpression(pattern + u"(?<end>[\\n|;&])"
                                            u"|(?<=\\s)(?<opt>--pass|-[A-Za-z])(?<gap>\\s*+)(?<q>['\"]?+)(?<v>(?!-)[^\\s'\"]++)?"_s);
    }());
    // Whether the sweep is inside a command that takes each option of the
    // table.
    std::vector<bool> inCommand(passwordOptions().size(), false);
    pass.forEachMatch(tokens, [&pass, &inCommand](const QRegularExpressionMatch& match) {
        if (match.hasCaptured(u"end")) {
            std::fill(inCommand.begin(), inCommand.end(), false);
            return true;
        }
        if (!match.hasCaptured(u"opt")) {
            // A command word: its options and those of the commands that
            // share it ("redis-cli" takes -a and --pass).
            static const std::vector<QRegularExpression>& wholeWords = *new std::vector<QRegularExpression>([] {
                std::vector<QRegularExpression> patterns;
                for (const PasswordOption& option : passwordOptions())
                    patterns.emplace_back(u"^(?:"_s + QString::fromUtf16(option.commands) + u")$"_s);
                return patterns;
            }());
            const QString word = match.captured().simplified();
            for (std::size_t i = 0; i < wholeWords.size(); ++i) {
                if (wholeWords[i].match(word).hasMatch())
                    inCommand[i] = true;
            }
            return true;
        }
        if (!match.hasCaptured(u"v"))
            return true;
        const bool glued = match.capturedLength(u"gap") == 0;
        for (std::size_t i = 0; i < passwordOptions().size(); ++i) {
            const PasswordOption& option = passwordOptions()[i];
            if (!inCommand[i] || match.capturedView(u"opt") != QStringView(option.option)
                || !(glued ? option.glued : option.spaced))
                continue;
            qsizetype start = match.capturedStart(u"v");
            if (isPlaceholder(match.capturedView(u"v")))
                break;
            if (!option.after.isNull()) {
                const qsizetype sign = match.capturedView(u"v").indexOf(option.after);
                if (sign < 0)
                    continue;
                start += sign + 1;
            }
            pass.take(start, match.capturedEnd(u"v"));
            std::fill(inCommand.begin(), inCommand.end(), false);
            break;
        }
        return true;
    });
}

// "htpasswd -b[c] file user password", "htpasswd -nb user password": the
// password is the word after the file and the user (the user alone with
// -n), given on the command line with -b.
void takeHtpasswdPasswords(Pass& pass)
{
    static const QRegularExpression& command = *new QRegularExpression(u"(?<![\\w.\\-/])htpasswd(?![\\w.\\-])(?<args>[^\\n|;&]*+)"_s);
    static const QRegularExpression& word = *new QRegularExpression(u"'[^']*+'|\"[^\"]*+\"|[^\\s'\"]++"_s);
    pass.forEachMatch(command, [&pass](const QRegularExpressionMatch& match) {
        QString options;
        QList<std::pair<qsizetype, qsizetype>> positionals;
        bool valueNext = false;
        const qsizetype end = match.capturedEnd(u"args");
        QRegularExpressionMatchIterator words =
            word.globalMatch(pass.text(), match.capturedStart(u"args"), QRegularExpression::NormalMatch,
                             QRegularExpression::DontCheckSubjectStringMatchOption);
        while (words.hasNext()) {
            const QRegularExpressionMatch w = words.next();
            if (w.capturedStart() >= end)
                break;
            const QStringView text = w.capturedView().left(end - w.capturedStart());
            if (valueNext) {
                valueNext = false;
            } else if (text.size() > 1 && text.startsWith(u'-')) {
                options += text.mid(1);
                // -C takes the cost, -r the rounds.
                valueNext = text.endsWith(u'C') || text.endsWith(u'r');
            } else {
                const bool quoted = text.startsWith(u'\'') || text.startsWith(u'"');
                positionals.append({w.capturedStart() + (quoted ? 1 : 0),
                                    std::min(end, w.capturedEnd() - (quoted ? 1 : 0))});
            }
        }
        const qsizetype at = options.contains(u'n') ? 1 : 2;
        if (!options.contains(u'b') || positionals.size() <= at)
            return true;
        const auto [from, to] = positionals.at(at);
        if (isPlaceholder(QStringView(pass.text()).mid(from, to - from)))
            return true;
        pass.take(from, to);
        return true;
    });
}

// Whether a word after "is" or "was" goes on the sentence rather than give
// a value: what a text says of a secret ("the PIN was retired after 5 wrong
// guesses", "the API key is not set", "the token was rejected").
bool continuesSentence(QStringView word)
{
    static const QSet<QString>& words = *new QSet<QString>([] {
        QSet<QString> set;
        // Words that lead on, and what a text tells of a secret's state.
        for (const char* w :
             {"a", "an", "the", "not", "no", "now", "still", "also", "already", "never", "only", "just", "then", "too",
              "very", "being", "been", "always", "automatically", "correctly", "incorrectly", "successfully", "in",
              "on", "off", "out", "of", "for", "at", "by", "from", "to", "with", "without", "here", "there", "this",
              "that", "it", "what", "how", "where", "why", "when", "so", "and", "or", "but", "mine", "yours", "his",
              "her", "their", "our", "its",
              "accepted", "active", "applied", "asked", "available", "bad", "blank", "blocked", "burned", "burnt",
              "canceled", "cancelled", "case-sensitive", "changed", "checked", "cleared", "compromised", "configured",
              "copied", "correct", "corrupt", "corrupted", "created", "cut", "damaged", "deleted", "denied",
              "different", "disabled", "discarded", "drawn", "dropped", "empty", "enabled", "encrypted", "entered",
              "exhausted", "expired", "expiring", "exposed", "fine", "forgotten", "found", "generated", "given",
              "good", "granted", "hashed", "hidden", "ignored", "inactive", "incorrect", "invalid", "invalidated",
              "issued", "kept", "known", "leaked", "loaded", "locked", "logged", "long", "lost", "malformed",
              "masked", "missing", "mistyped", "needed", "new", "obtained", "ok", "okay", "old", "optional",
              "parsed", "pasted", "pending", "personal", "printed", "private", "provided", "public", "read",
              "readable", "received", "redacted", "refreshed", "refused", "regenerated", "rejected", "removed",
              "renewed", "replaced", "requested", "required", "reset", "retired", "returned", "reused", "revoked",
              "right", "rotated", "same", "saved", "sensitive", "sent", "set", "shared", "short", "shown",
              "skipped", "spent", "stolen", "stored", "strong", "supplied", "truncated", "typed", "unavailable",
              "unchanged", "unknown", "unlocked", "unreadable", "unset", "unused", "unverified", "updated", "used",
              "valid", "verified", "visible", "weak", "withdrawn", "written", "wrong"})
            set.insert(QString::fromLatin1(w));
        return set;
    }());
    // Its sentence's punctuation is no part of it.
    qsizetype end = word.size();
    while (end > 0 && QStringView(u".,;:!?)").contains(word.at(end - 1)))
        --end;
    return words.contains(word.first(end).toString().toLower());
}

// The "password <value>" line of msmtp's file and the like ("password
// correct horse battery", indented under its account or not): the rest of
// the line, inside its quotes if it has them. It counts in a block of lines
// (up to a blank one) that holds two other of such a file's keywords, each
// on a short line of its own ("host smtp.example.com", "user me"), so a
// line of prose that starts with the word stays.
void takeConfigFilePasswords(Pass& pass)
{
    const QString& text = pass.text();
    static const QList<QStringView>& keywords = *new QList<QStringView>{u"account", u"host", u"port",     u"user",    u"from",    u"auth",
                                            u"tls",     u"defaults", u"logfile", u"protocol", u"machine", u"login"};
    std::vector<std::pair<qsizetype, qsizetype>> values;
    quint32 seen = 0;
    const auto endBlock = [&] {
        if (std::popcount(seen) >= 2) {
            for (const auto& [start, end] : values)
                pass.take(start, end);
        }
        values.clear();
        seen = 0;
    };
    const auto isBlank = [&text](qsizetype at) { return text.at(at) == u' ' || text.at(at) == u'\t'; };
    for (qsizetype start = 0; start <= text.size();) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        qsizetype word = start;
        while (word < end && isBlank(word))
            ++word;
        qsizetype contentEnd = end;
        while (contentEnd > word && text.at(contentEnd - 1).isSpace())
            --contentEnd;
        qsizetype wordEnd = word;
        while (wordEnd < contentEnd && ((text.at(wordEnd) >= u'a' && text.at(wordEnd) <= u'z') || text.at(wordEnd) == u'_'))
            ++wordEnd;
        const QStringView keyword = QStringView(text).sliced(word, wordEnd - word);
        if (word == contentEnd) {
            endBlock();
        } else if (wordEnd == contentEnd || isBlank(wordEnd)) {
            if (keyword == u"password") {
                qsizetype value = wordEnd;
                while (value < contentEnd && isBlank(value))
                    ++value;
                qsizetype valueEnd = contentEnd;
                if (valueEnd - value >= 2 && text.at(value) == u'"' && text.at(valueEnd - 1) == u'"') {
                    ++value;
                    --valueEnd;
                }
                // "password = …" and "password: …" are a label's.
                if (value < valueEnd && text.at(value) != u'=' && text.at(value) != u':'
                    && !isPlaceholder(QStringView(text).sliced(value, valueEnd - value)))
                    values.push_back({value, valueEnd});
            } else if (const qsizetype kind = keywords.indexOf(keyword.startsWith(u"tls_") ? u"tls" : keyword); kind >= 0) {
                // A keyword and up to three words after it.
                const QStringView rest = QStringView(text).sliced(wordEnd, contentEnd - wordEnd).trimmed();
                if (rest.isEmpty() || rest.split(u' ', Qt::SkipEmptyParts).size() <= 3)
                    seen |= 1u << kind;
            }
        }
        start = end + 1;
    }
    endBlock();
}

// Code that computes a value rather than holds one: a call
// ("getpass.getpass()", "save()", "prompt(msg)", "input(" before its
// quoted prompt) or a member's subscript ("os.environ[" before its quoted
// key). An unquoted password seldom has a name, a "(" and only names or
// nothing inside; "hunter(2)" does not read as one.
bool isCodeExpression(QStringView value)
{
    static const QRegularExpression& pattern = *new QRegularExpression(
        u"^(?:(?:[A-Za-z_$][\\w$]*+\\.)++[A-Za-z_$][\\w$]*+[(\\[].*"
        u"|[A-Za-z_$][\\w$]*+\\((?:[A-Za-z_$][\\w$.]*+(?:,\\s*+[A-Za-z_$][\\w$.]*+)*+)?\\)?[;,:)]*+)$"_s);
    return pattern.match(value).hasMatch();
}

// A file's path: from "/", "~/", "./" or "../", of a path's characters,
// with a "." or a ":" somewhere ("/root/notes/ledger.md:", as a search
// result starts its next line), which base64 (whose "/" a key may start
// with) never holds.
bool isFilePath(QStringView value)
{
    static const QRegularExpression& pattern =
        *new QRegularExpression(u"^(?:~|\\.{1,2})?+/[\\w.\\-~/]*+:?$"_s);
    return (value.contains(u'.') || value.endsWith(u':')) && pattern.match(value).hasMatch();
}

void takeLabelledValues(Pass& pass)
{
    static const QRegularExpression& secretLooking = *new QRegularExpression(u"[0-9!@#$%^&*]"_s);
    pass.forEachMatch(labelledSecrets(), [&pass](const QRegularExpressionMatch& match) {
        // "password == confirm_password": a comparison names no value; one
        // with a quoted literal ("token != 'x9…'") holds it.
        const QStringView compared = match.capturedView(u"sep");
        if ((compared.startsWith(u"=="_s) || compared.startsWith(u"!="_s)) && match.capturedLength(u"q") == 0)
            return false;
        if (match.capturedLength(u"q") == 0
            && (isCodeExpression(match.capturedView(u"v")) || isFilePath(match.capturedView(u"v"))))
            return false;
        // A label that ends a quoted prompt ("input(\"Password: \")",
        // "\"Token: \" + token"): the quote after it closes that text, and
        // what follows is code.
        static const QRegularExpression& closesText = *new QRegularExpression(u"^\\s*+(?:[)\\],;}]++(?:\\s|$)|[+.%]\\s)"_s);
        if (match.capturedLength(u"q") > 0 && closesText.match(match.capturedView(u"v")).hasMatch())
            return false;
        // After a bare label ("the token budget") only a value that does
        // not read as a word goes.
        const bool explicitLabel = match.hasCaptured(u"sep") || match.hasCaptured(u"tab") || match.hasCaptured(u"cell")
                                   || match.capturedLength(u"q") > 0;
        if (!explicitLabel && !match.capturedView(u"v").contains(secretLooking))
            return false;
        if (isPlaceholder(match.capturedView(u"v")))
            return false;
        // "is" and "was" in a sentence, without a colon or a quote, before
        // a word that goes on with it.
        const QStringView separator = match.capturedView(u"sep");
        const QStringView value = match.capturedView(u"v");
        if (!separator.isEmpty() && separator.at(0).isLetter() && !separator.endsWith(u':')
            && match.capturedLength(u"q") == 0 && continuesSentence(value))
            return false;
        // A label with nothing after it but the next label ("password:\n
        // token: …"): the value is the next one's, read from there.
        if (match.capturedLength(u"q") == 0 && (value.endsWith(u':') || value.endsWith(u'='))) {
            const std::optional<QRegularExpressionMatch> next =
                pass.search(labelledSecrets(), match.capturedStart(u"v"), true);
            if (next && next->capturedStart(u"v") > match.capturedEnd(u"v"))
                return false;
        }
        pass.take(match, u"v");
        return true;
    });
}

// A private key's PEM text in base64, as Kubernetes keeps it
// ("client-key-data:", a secret's "tls.key:"): base64 that opens with
// "-----BEGIN" and names a private key. A certificate stays.
void takeEncodedPrivateKeys(Pass& pass)
{
    static const QRegularExpression& encodedPem = *new QRegularExpression(u"(?<![A-Za-z0-9+/])LS0tLS1CRUdJTi[A-Za-z0-9+/]*+=*+"_s);
    pass.forEachMatch(encodedPem, [&pass](const QRegularExpressionMatch& match) {
        const QByteArray head = QByteArray::fromBase64(match.capturedView().left(80).toLatin1());
        const qsizetype lineEnd = head.indexOf('\n');
        if (!(lineEnd < 0 ? head : head.left(lineEnd)).contains("PRIVATE KEY"))
            return false;
        pass.take(match.capturedStart(), match.capturedEnd());
        return true;
    });
}

bool isBase64Line(QStringView line)
{
    return !line.isEmpty() && std::all_of(line.begin(), line.end(), [](QChar c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/'
               || c == u'=';
    });
}

// A PuTTY private key file: the base64 lines after "Private-Lines: <n>"
// and the "Private-MAC" after them. The public lines stay.
void takePuttyPrivateLines(Pass& pass)
{
    const QString& text = pass.text();
    static const QString& label = *new QString(u"Private-Lines:"_s);
    static const QString& mac = *new QString(u"Private-MAC:"_s);
    const auto lineAt = [&text](qsizetype start) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        qsizetype contentStart = start;
        while (contentStart < end && (text[contentStart] == u' ' || text[contentStart] == u'\t'))
            ++contentStart;
        qsizetype contentEnd = end;
        while (contentEnd > contentStart && text[contentEnd - 1].isSpace())
            --contentEnd;
        return std::tuple{contentStart, contentEnd, end};
    };
    for (qsizetype at = text.indexOf(label); at >= 0; at = text.indexOf(label, at)) {
        at += label.size();
        qsizetype lines = 0;
        qsizetype i = at;
        while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
            ++i;
        for (; i < text.size() && text[i].isDigit(); ++i)
            lines = std::min<qsizetype>(lines * 10 + text[i].digitValue(), 1'000'000);
        qsizetype next = text.indexOf(u'\n', i);
        if (next < 0)
            break;
        ++next;
        // Without a count, the base64 lines that follow.
        for (qsizetype taken = 0; next < text.size() && (taken < lines || lines == 0); ++taken) {
            const auto [start, end, lineEnd] = lineAt(next);
            if (!isBase64Line(QStringView(text).mid(start, end - start)))
                break;
            pass.take(start, end);
            next = lineEnd + 1;
        }
        if (next < text.size()) {
            const auto [start, end, lineEnd] = lineAt(next);
            if (QStringView(text).mid(start, end - start).startsWith(mac)) {
                qsizetype value = start + mac.size();
                while (value < end && text[value].isSpace())
                    ++value;
                pass.take(value, end);
            }
        }
        at = std::max(at, next);
    }
}

// Where the sweep of a text stands on its paths: whether the word at a
// place is the name of a file in a path of this computer ("/x/vm-boots/
// 3f9c….state") rather than in an address. Asked in order of place, it
// reads the text once.
class PathReader {
public:
    explicit PathReader(const QString& text) : m_text(text) {}

    // Whether the word [start, end) of lower-case hex digits is a file's
    // name before its extension, alone ("3f9c….req.json", as a log line
    // names a request file) or after a "/" in a path without "://".
    bool isHexFileName(qsizetype start, qsizetype end)
    {
        for (; m_at < start; ++m_at) {
            const QChar c = m_text.at(m_at);
            if (c.isSpace() || c == u'"' || c == u'\'' || c == u'`' || c == u'<' || c == u'(')
                m_inAddress = false;
            else if (c == u':' && QStringView(m_text).sliced(m_at).startsWith(u"://"))
                m_inAddress = true;
        }
        if (m_inAddress || (start > 0 && !QStringView(u"/ \t\n\"'`(<[=:").contains(m_text.at(start - 1))))
            return false;
        if (!std::all_of(m_text.begin() + start, m_text.begin() + end,
                         [](QChar c) { return c.isDigit() || (c >= u'a' && c <= u'f'); }))
            return false;
        // ".state", ".json", ".tar.gz": a dot, then letters and digits that
        // start with a letter, up to the end of the word.
        qsizetype at = end;
        if (at >= m_text.size() || m_text.at(at) != u'.')
            return false;
        ++at;
        if (at >= m_text.size() || !m_text.at(at).isLetter())
            return false;
        while (at < m_text.size() && (m_text.at(at).isLetterOrNumber() || m_text.at(at) == u'.') && at - end <= 16)
            ++at;
        return at - end <= 16 && (at == m_text.size() || !(m_text.at(at).isLetterOrNumber() || m_text.at(at) == u'_'
                                                             || m_text.at(at) == u'-' || m_text.at(at) == u'/'));
    }

private:
    const QString& m_text;
    qsizetype m_at = 0;
    bool m_inAddress = false;
};

// Whether bytes read as text: UTF-8 of printable characters, tabs and line
// breaks, its last character perhaps cut (a preview's end).
bool readsAsText(const QByteArray& bytes)
{
    qsizetype end = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const uchar c = uchar(bytes.at(bytes.size() - back));
        if ((c & 0xC0) == 0x80)
            continue;
        const qsizetype length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (length > back)
            end = bytes.size() - back;
        break;
    }
    if (end < 12)
        return false;
    const std::optional<QString> text = decodeUtf8Strictly(bytes.left(end));
    if (!text)
        return false;
    const QList<uint> points = text->toUcs4();
    return std::all_of(points.begin(), points.end(),
                       [](uint c) { return c == u'\n' || c == u'\r' || c == u'\t' || QChar::isPrint(char32_t(c)); });
}

// How deep the pass reads what base64 encodes: once.
thread_local int t_base64Depth = 0;

// A run of base64 in running text, judged as a whole: one that encodes
// text of words (a reply that encodes a message or a file's lines) is
// content, whatever its pieces between "+" and "/" look like, unless that
// text holds a credential; one that encodes a single word of text (a
// password, "user:password") or a credential goes whole.
// Random bytes (a key) are judged piece by piece as before. Asked in order
// of place, it reads each run once.
class Base64Reader {
public:
    enum class Verdict { notText, text, secret };

    explicit Base64Reader(const QString& text) : m_text(text) {}

    // The verdict on the run around the word [start, end), and the run.
    std::pair<Verdict, std::pair<qsizetype, qsizetype>> judge(qsizetype start, qsizetype end)
    {
        if (start >= m_start && end <= m_end)
            return {m_verdict, {m_start, m_end}};
        const auto isBase64 = [](QChar c) {
            return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/';
        };
        m_start = start;
        m_end = end;
        m_verdict = Verdict::notText;
        if (!std::all_of(m_text.begin() + start, m_text.begin() + end, isBase64))
            return {m_verdict, {m_start, m_end}};
        while (m_start > 0 && isBase64(m_text.at(m_start - 1)))
            --m_start;
        while (m_end < m_text.size() && isBase64(m_text.at(m_end)))
            ++m_end;
        const qsizetype body = m_end;
        while (m_end < m_text.size() && m_end - body < 2 && m_text.at(m_end) == u'=')
            ++m_end;
        const auto joins = [](QChar c) { return c == u'=' || c == u'_' || c == u'-'; };
        if ((m_start > 0 && joins(m_text.at(m_start - 1))) || (m_end < m_text.size() && joins(m_text.at(m_end)))
            || t_base64Depth > 0)
            return {m_verdict, {m_start, m_end}};
        const QByteArray bytes = QByteArray::fromBase64(QStringView(m_text).sliced(m_start, m_end - m_start).toLatin1());
        if (readsAsText(bytes)) {
            // One word of text is what a password or "user:password" is.
            const QString decoded = QString::fromUtf8(bytes).trimmed();
            ++t_base64Depth;
            const bool holds = std::none_of(decoded.begin(), decoded.end(), [](QChar c) { return c.isSpace(); })
                               || SecretRedaction::containsCredential(decoded);
            --t_base64Depth;
            m_verdict = holds ? Verdict::secret : Verdict::text;
        }
        return {m_verdict, {m_start, m_end}};
    }

private:
    const QString& m_text;
    qsizetype m_start = -1;
    qsizetype m_end = -1;
    Verdict m_verdict = Verdict::notText;
};

// Random-looking long words: keys, session ids. A content digest (a git
// commit, a SHA-256 sum, a file named by its hash), the payload of a
// "data:" address and base64 of text stay.
void takeRandomWords(Pass& pass)
{
    const QString& text = pass.text();
    const QList<std::pair<qsizetype, qsizetype>> payloads =
        text.contains(u"base64,"_s) ? dataPayloads(text) : QList<std::pair<qsizetype, qsizetype>>();
    // The payloads and the words both come in order of place.
    auto payload = payloads.begin();
    const auto inPayload = [&payload, &payloads](qsizetype start) {
        while (payload != payloads.end() && payload->second <= start)
            ++payload;
        return payload != payloads.end() && start >= payload->first;
    };
    PathReader paths(text);
    Base64Reader encoded(text);
    pass.forEachMatch(longWords(), [&](const QRegularExpressionMatch& match) {
        const QStringView word = match.capturedView();
        if (!looksRandom(word) || isDigest(word) || inPayload(match.capturedStart())
            || paths.isHexFileName(match.capturedStart(), match.capturedEnd()))
            return true;
        const auto [verdict, run] = encoded.judge(match.capturedStart(), match.capturedEnd());
        if (verdict == Base64Reader::Verdict::secret)
            pass.take(run.first, run.second);
        else if (verdict == Base64Reader::Verdict::notText)
            pass.take(match.capturedStart(), match.capturedEnd());
        return true;
    });
}

QStringList usableSecrets(const QStringList& values)
{
    QStringList usable;
    for (const QString& value : values) {
        const QString trimmed = value.trimmed();
        if (trimmed.size() >= SecretRedaction::kMinimumKnownSecretLength)
            usable.append(trimmed);
    }
    return usable;
}

// The values a caller says are secrets, as one search; none when it names none.
std::optional<KnownValues> knownSearch(const QStringList& knownSecrets)
{
    if (knownSecrets.isEmpty())
        return std::nullopt;
    return KnownValues(usableSecrets(knownSecrets));
}

// Every rule over the text.
void runRules(Pass& pass, const std::optional<KnownValues>& known)
{
    takeKnownValues(pass, *rememberedSearch());
    if (known)
        takeKnownValues(pass, *known);
    takeShapes(pass);
    takePlacedSecrets(pass);
    takeCommandPasswords(pass);
    takeHtpasswdPasswords(pass);
    takeConfigFilePasswords(pass);
    takeNamedValues(pass);
    takeHeaderCredentials(pass);
    takeEncodedPrivateKeys(pass);
    takePuttyPrivateLines(pass);
    takeLabelledValues(pass);
    takeRandomWords(pass);
}

std::atomic<QtMessageHandler> g_nextLogHandler{nullptr};

// A log line held while the known secrets load, with its own copy of what
// its context points to.
struct HeldLine {
    QtMsgType type;
    QByteArray category;
    QByteArray file;
    QByteArray function;
    int line;
    QString message;
};

// Whether the known secrets are loading, what waits for them and the log
// lines held meanwhile. One lock for all, so a line is held or written
// in the order it came.
struct KnownSecretsGate {
    std::mutex mutex;
    bool loading = false;
    // `loading` for the ready check of the exits, read without the lock.
    std::atomic<bool> loadingNow{false};
    std::optional<QPromise<void>> loaded;
    std::vector<HeldLine> held;
    qsizetype leftOut = 0;
    bool exitNoted = false;

    static KnownSecretsGate& shared()
    {
        static KnownSecretsGate* const gate = new KnownSecretsGate;  // lives until the process ends
        return *gate;
    }
};

void writeLogLine(QtMessageHandler next, QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (next)
        next(type, context, SecretRedaction::redacted(message));
}

void writeHeldLine(QtMessageHandler next, const HeldLine& line)
{
    const QMessageLogContext context(line.file.isEmpty() ? nullptr : line.file.constData(), line.line,
                                     line.function.isEmpty() ? nullptr : line.function.constData(),
                                     line.category.isEmpty() ? nullptr : line.category.constData());
    writeLogLine(next, line.type, context, line.message);
}

QString leftOutNote(qsizetype count, const char* why)
{
    return QStringLiteral("SecretRedaction: %1 log lines left out, %2 before the keyring's secrets were known")
        .arg(count)
        .arg(QString::fromLatin1(why));
}

void writeNote(QtMessageHandler next, const QString& note)
{
    static const char category[] = "com.tovimble.app.redaction";
    if (next)
        next(QtWarningMsg, QMessageLogContext(nullptr, 0, nullptr, category), note);
}

// At exit, lines still held are not written: the secrets they may hold
// were never known.
void noteLinesHeldAtExit()
{
    KnownSecretsGate& gate = KnownSecretsGate::shared();
    std::lock_guard lock(gate.mutex);
    const qsizetype count = qsizetype(gate.held.size()) + gate.leftOut;
    if (!gate.loading || count == 0 || gate.exitNoted)
        return;
    gate.exitNoted = true;
    std::fprintf(stderr, "%s\n", qPrintable(leftOutNote(count, "the process ended")));
}

void redactingLogHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QtMessageHandler next = g_nextLogHandler.load();
    KnownSecretsGate& gate = KnownSecretsGate::shared();
    {
        std::lock_guard lock(gate.mutex);
        if (gate.loading) {
            if (type == QtFatalMsg) {
                // The process ends with this line: it goes with what is
                // known, the held ones do not.
                writeNote(next, leftOutNote(qsizetype(gate.held.size()) + gate.leftOut, "the process failed"));
                gate.held.clear();
                gate.leftOut = 0;
            } else {
                if (qsizetype(gate.held.size()) < SecretRedaction::kHeldLogLines)
                    gate.held.push_back({type, QByteArray(context.category), QByteArray(context.file),
                                         QByteArray(context.function), context.line, message});
                else
                    ++gate.leftOut;
                return;
            }
        }
    }
    writeLogLine(next, type, context, message);
}

void rememberJsonSecrets(const QJsonValue& value, bool secretName)
{
    if (value.isString()) {
        if (secretName)
            SecretRedaction::rememberSecret(value.toString());
    } else if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            rememberJsonSecrets(element, secretName);
    } else if (value.isObject()) {
        const QJsonObject members = value.toObject();
        for (auto it = members.begin(); it != members.end(); ++it)
            rememberJsonSecrets(it.value(), secretName || SecretRedaction::isSecretName(it.key()));
    }
}

} // namespace

namespace SecretRedaction {

const QStringList& credentialFiles()
{
    // Those whose lines the rules above read, and the other logins and keys
    // kept in a home.
    static const QStringList& files = *new QStringList{
        u".pgpass"_s, u".netrc"_s, u"_netrc"_s, u".npmrc"_s, u".docker/config.json"_s, u".msmtprc"_s,
        u".config/msmtp/config"_s, u"rclone.conf"_s, u".git-credentials"_s, u".pypirc"_s, u".kube/config"_s,
        u".config/gh/hosts.yml"_s, u".cargo/credentials"_s, u".cargo/credentials.toml"_s,
        u".terraform.d/credentials"_s, u".terraform.d/credentials.tfrc.json"_s, u".vault-token"_s,
        u".s3cfg"_s, u".boto"_s, u".config/hub"_s, u".gem/credentials"_s, u".fetchmailrc"_s,
    };
    return files;
}

bool containsCredential(const QString& text)
{
    Pass pass(text);
    runRules(pass, std::nullopt);
    return pass.found();
}

QString redacted(const QString& text, const QStringList& knownSecrets)
{
    if (text.isEmpty())
        return text;
    Pass pass(text);
    runRules(pass, knownSearch(knownSecrets));
    return pass.result();
}

QString withoutValues(const QString& text, const QStringList& values)
{
    if (text.isEmpty() || values.isEmpty())
        return text;
    // Each value however short; one that reads as nothing goes as given.
    const KnownValues search(values, 1);
    if (search.isEmpty())
        return text;
    Pass pass(text);
    takeKnownValues(pass, search);
    return pass.result();
}

QString redactedReadingAtMost(const QString& text, qsizetype longest)
{
    Pass pass(text, -1, longest);
    runRules(pass, std::nullopt);
    return pass.result();
}

QString redactedGivingUpAt(const QString& text, int failingSearch)
{
    Pass pass(text, failingSearch);
    runRules(pass, std::nullopt);
    return pass.result();
}

void rememberSecret(const QString& value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.size() < kMinimumKnownSecretLength)
        return;
    RememberedSecrets& secrets = remembered();
    std::lock_guard lock(secrets.mutex);
    if (secrets.values.contains(trimmed))
        return;
    // Longest first: a secret that holds another is found whole.
    const auto at = std::find_if(secrets.values.begin(), secrets.values.end(),
                                 [&trimmed](const QString& known) { return known.size() < trimmed.size(); });
    secrets.values.insert(at, trimmed);
    secrets.search = std::make_shared<const KnownValues>(secrets.values);
}

void rememberStoredSecret(const QByteArray& data)
{
    const std::optional<QString> text = decodeUtf8Strictly(data);
    if (!text || text->trimmed().isEmpty())
        return;
    if (text->trimmed().startsWith(u'{')) {
        QJsonParseError error;
        const QJsonDocument record = QJsonDocument::fromJson(data, &error);
        if (error.error == QJsonParseError::NoError && record.isObject()) {
            rememberJsonSecrets(record.object(), false);
            return;
        }
    }
    rememberSecret(*text);
}

QStringList rememberedSecrets()
{
    RememberedSecrets& secrets = remembered();
    std::lock_guard lock(secrets.mutex);
    return secrets.values;
}

QtMessageHandler redactLogLines()
{
    static const int registered = std::atexit(&noteLinesHeldAtExit);
    Q_UNUSED(registered);
    const QtMessageHandler previous = qInstallMessageHandler(&redactingLogHandler);
    g_nextLogHandler.store(previous);
    return previous;
}

void beginLoadingKnownSecrets()
{
    KnownSecretsGate& gate = KnownSecretsGate::shared();
    std::lock_guard lock(gate.mutex);
    if (gate.loading)
        return;
    gate.loading = true;
    gate.loadingNow.store(true, std::memory_order_release);
    gate.exitNoted = false;
    gate.loaded.emplace();
    gate.loaded->start();
}

void knownSecretsLoaded(const QString& shortfall)
{
    KnownSecretsGate& gate = KnownSecretsGate::shared();
    {
        std::lock_guard lock(gate.mutex);
        if (!gate.loading)
            return;
        // Written under the lock, so a line logged meanwhile comes after
        // them; the remembered secrets are all in by now.
        const QtMessageHandler next = g_nextLogHandler.load();
        for (const HeldLine& line : gate.held)
            writeHeldLine(next, line);
        if (gate.leftOut > 0)
            writeNote(next, leftOutNote(gate.leftOut, "past what was held"));
        gate.held.clear();
        gate.held.shrink_to_fit();
        gate.leftOut = 0;
        gate.loading = false;
        gate.loadingNow.store(false, std::memory_order_release);
        gate.loaded->finish();
        gate.loaded.reset();
    }
    if (!shortfall.isEmpty())
        qCWarning(lcStorage).noquote() << "SecretRedaction: the keyring's secrets are not all known —" << shortfall
                                       << "— redacting with what is known";
}

// No lock: the ready check every exit makes before it waits.
bool knownSecretsAreLoaded()
{
    return !KnownSecretsGate::shared().loadingNow.load(std::memory_order_acquire);
}

std::optional<QFuture<void>> knownSecretsPending()
{
    KnownSecretsGate& gate = KnownSecretsGate::shared();
    std::lock_guard lock(gate.mutex);
    if (!gate.loading)
        return std::nullopt;
    return gate.loaded->future();
}

QCoro::Task<void> whenKnownSecretsLoaded()
{
    if (knownSecretsAreLoaded())
        co_return;
    if (std::optional<QFuture<void>> pending = knownSecretsPending())
        co_await *pending;
}

bool isSecretName(const QString& name)
{
    // The name's words, whether joined by "_", "-", "." or blanks or written
    // in camelCase: "SecretAccessKey" and "secret_access_key" are both
    // secret, an "AccessKeyId" or "inputTokens" is not.
    static const QRegularExpression& wordPattern = *new QRegularExpression(u"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+"_s);
    QStringList words;
    QRegularExpressionMatchIterator matches = wordPattern.globalMatch(name.trimmed());
    while (matches.hasNext())
        words.append(matches.next().captured().toLower());
    // A second of its kind ("password2", "token_1") is one as well.
    if (words.size() >= 2 && words.last().size() <= 2 && words.last().at(0).isDigit())
        words.removeLast();
    if (words.isEmpty())
        return false;
    static const QStringList& lastWords = *new QStringList{u"password"_s, u"passwd"_s, u"passphrase"_s, u"passcode"_s, u"secret"_s,
                                       u"token"_s, u"credential"_s, u"credentials"_s, u"authorization"_s,
                                       u"cookie"_s, u"apikey"_s, u"accesskey"_s, u"privatekey"_s,
                                       u"secretkey"_s, u"clientsecret"_s};
    static const QStringList& keyKinds = *new QStringList{u"api"_s,     u"auth"_s,       u"access"_s,     u"private"_s,    u"secret"_s,
                                     u"account"_s, u"signing"_s,    u"master"_s,     u"encryption"_s,
                                     u"storage"_s, u"subscription"_s};
    static const QStringList& aloneWords = *new QStringList{u"pass"_s, u"pin"_s, u"auth"_s};
    const QString& last = words.last();
    if (lastWords.contains(last) || last.endsWith(u"password"_s) || last.endsWith(u"passwd"_s))
        return true;
    // Words joined in one case: "identitytoken", "apisecret".
    static const QRegularExpression& joined = *new QRegularExpression(
        u"^(?:db|root|admin|user|login|access|refresh|auth|api|app|identity|registry|session|bot|client|master|my|sql)++"
        u"(?:token|secret|pass|passphrase|credentials?|key)$"_s);
    if (joined.match(last).hasMatch())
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

bool holdsKeyShapeOrKnownSecret(const QString& text, const std::optional<KnownValues>& known)
{
    Pass pass(text);
    takeKnownValues(pass, *rememberedSearch());
    if (known)
        takeKnownValues(pass, *known);
    takeShapes(pass);
    return pass.found();
}

// An array of texts, such as a command's words ("args": ["mysql", "-u",
// "root", "-p…"]), read as one line of them: an option and its value in
// two elements are seen together, and each element keeps what no rule took.
QJsonArray redactedWords(const QJsonArray& words, const std::optional<KnownValues>& known)
{
    QString line;
    QList<std::pair<qsizetype, qsizetype>> ranges;
    for (const QJsonValue& word : words) {
        if (!line.isEmpty())
            line += u' ';
        ranges.append({line.size(), line.size() + word.toString().size()});
        line += word.toString();
    }
    Pass pass(line);
    runRules(pass, known);
    const std::vector<std::pair<qsizetype, qsizetype>> spans = pass.taken();
    auto first = spans.begin();
    QJsonArray out;
    for (const auto& [start, end] : ranges) {
        while (first != spans.end() && first->second <= start)
            ++first;
        out.append(pass.piece(start, end, first, spans.end()));
    }
    return out;
}

// As deep as a JSON document read from text may nest; a value built deeper
// is not read further.
constexpr int kDeepestValue = 1024;

QJsonValue redactedValue(const QJsonValue& value, const std::optional<KnownValues>& known, bool secretName,
                         bool keepIdentifiers, int depth = 0)
{
    // Under a secret's name only what could hold one goes: a flag or an
    // empty text says nothing. Below the deepest level read, all of it goes.
    if ((secretName || depth > kDeepestValue) && !value.isNull() && !value.isUndefined() && !value.isBool()
        && !(value.isString() && value.toString().isEmpty()))
        return QJsonValue(kRedacted);
    if (value.isString()) {
        const QString text = value.toString();
        if (text.isEmpty())
            return value;
        Pass pass(text);
        runRules(pass, known);
        return pass.result();
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        if (array.size() > 1 && std::all_of(array.begin(), array.end(), [](const QJsonValue& v) { return v.isString(); }))
            return redactedWords(array, known);
        QJsonArray elements;
        for (const QJsonValue& element : array)
            elements.append(redactedValue(element, known, false, keepIdentifiers, depth + 1));
        return elements;
    }
    if (value.isObject()) {
        QJsonObject members = value.toObject();
        for (auto it = members.begin(); it != members.end(); ++it) {
            const QString key = it.key();
            if (keepIdentifiers && isIdentifierName(key) && !isSecretName(key) && it.value().isString()
                && !holdsKeyShapeOrKnownSecret(it.value().toString(), known))
                continue;
            it.value() = redactedValue(it.value(), known, isSecretName(key), keepIdentifiers, depth + 1);
        }
        return members;
    }
    return value;
}

} // namespace

QJsonValue redactedJson(const QJsonValue& value, const QStringList& knownSecrets, bool secretName)
{
    return redactedValue(value, knownSearch(knownSecrets), secretName, false);
}

QJsonValue redactedRecord(const QJsonValue& value, const QStringList& knownSecrets)
{
    return redactedValue(value, knownSearch(knownSecrets), false, true);
}

} // namespace SecretRedaction
