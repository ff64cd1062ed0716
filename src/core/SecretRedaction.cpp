#include "core/SecretRedaction.h"

#include "core/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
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
    static const QRegularExpression pattern(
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
    static const QRegularExpression pattern(
        u"(?:(?<![A-Za-z0-9])|(?-i:(?<=[a-z0-9])(?=[A-Z]))"
        u"|(?<=db|root|admin|user|login|access|refresh|auth|api|app|identity|registry|session|bot|client|master|my|sql)"
        u"|(?<=%[0-9A-F]{2}))"
        u"(?:pass(?:word|wd|phrase)?|pin|passcode|secret|token|api[ _-]?key|access[ _-]?key|private[ _-]?key|"
        u"credentials?|(?:account|shared[ _-]?access|signing|master|encryption|storage|subscription|client|"
        u"preshared|secret|auth)[ _-]?key|identified\\s++by)(?![A-Za-z0-9])(?:\\\\?[\"']\\]?|[*_]{1,3})?"
        u"(?:(?<tab>\\t)[ \\t]*+|[ \\t]*+(?<cell>\\|)[ \\t]*+"
        u"|\\s*+(?<sep>(?:is|was)\\b:?|=>|:=|=|:|%3[DA])\\s*+(?:[*_]{1,3}\\s*+)?(?:[|>][-+]?[1-9]?[ \\t]*+\\r?\\n[ \\t]*+)?|\\s++)"
        u"(?<q>(?:[bruf]{1,2}(?=[\"']))?(?<esc>\\\\)?(?<qc>[\"'`]))?(?![\\[{])(?<v>(?(<qc>)"_s
            + quotedValue(true) + u"|(?(<cell>)(?:[^|\\s]++|[ \\t]++(?=[^|\\s]))++|(?:[^\\s\"'\\\\]++|\\\\(?![\"']))++)))"_s,
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Credentials that stand in an address, a credential file or a command
// without a label of their own; the value to take out is the group named
// "v". Every value that is base64 is taken whole: its "/", "+" and "="
// would cut it into pieces that no other rule sees as a key.
const QList<QRegularExpression>& placedSecrets()
{
    static const QList<QRegularExpression> patterns{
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
        QRegularExpression(u"(?<![^\\s'\"=(>])(?:[A-Za-z0-9._\\-*\\[\\]%]++|\\\\.)++:(?:[0-9]{1,5}|\\*):"
                           u"(?:[^\\s\\\\:]++|\\\\.)++:(?:[^\\s\\\\:]++|\\\\.)++:"
                           u"(?<v>(?:[^\\s\\\\:'\"]++|\\\\.|['\"](?=\\S))++)(?=[\"']?(?!\\S))"_s),
        // A ".netrc" entry: "machine <host> login <user> password <pw>",
        // the login also right after the password, or the "default" entry.
        // Without a login it is prose ("the machine learning password reset").
        QRegularExpression(u"(?<![A-Za-z0-9_\\-])(?:machine\\s++\\S++(?:(?:\\s++(?:login|account|port)\\s++\\S++)++\\s++password"
                           u"|\\s++password(?=\\s++\\S++\\s++(?:login|account)\\b))"
                           u"|default(?:\\s++(?:login|account)\\s++\\S++)++\\s++password)\\s++(?<v>\\S++)"_s),
        // Docker's "config.json" ("auth": "<base64 of user:password>") and
        // ".npmrc" ("_auth=<base64>").
        QRegularExpression(u"(?<![A-Za-z0-9_])\\\\?[\"']auth\\\\?[\"']\\s*+:\\s*+\\\\?[\"'](?<v>[A-Za-z0-9+/]++=*+)"_s),
        QRegularExpression(u"(?<![A-Za-z0-9])_auth\\s*+=\\s*+[\"']?(?<v>[A-Za-z0-9+/]++=*+)"_s),
    };
    return patterns;
}

// "PGPASSWORD=…", "GITHUB_TOKEN=…": an environment variable's value. The
// name is read whole and checked after, as a flag's below.
const QRegularExpression& environmentVariables()
{
    static const QRegularExpression pattern(u"\\b(?<name>[A-Z0-9_]++)=(?<qc>[\"'])?(?<v>(?(<qc>)"_s + quotedValue(false)
                                            + u"|[^\\s\"']+))"_s);
    return pattern;
}

bool isSecretVariableName(QStringView name)
{
    // "MYSQL_PWD" is a password; "PWD" and "OLDPWD" are folders.
    static const QRegularExpression secretWord(u"PASSWORD|PASSWD|SECRET|TOKEN|API_?KEY|ACCESS_KEY|_PWD$"_s);
    return secretWord.match(name).hasMatch();
}

// "--password hunter2", "--client-secret=…", "--api-key …", "-token …",
// keytool's "-storepass …": a flag whose name ends in a secret's takes the
// word after it, or the whole of a quoted one ("--password-stdin" takes
// none). The name is read whole and checked after, so a long name
// is read once.
const QRegularExpression& flags()
{
    static const QRegularExpression pattern(u"(?<![\\w-])--?(?<name>[A-Za-z0-9]++(?:-[A-Za-z0-9]++)*+)(?:=|\\s++)(?<qc>['\"])?"
                                            u"(?<v>(?(<qc>)"_s + quotedValue(false) + u"|[^\\s'\"-][^\\s'\"]*+))"_s);
    return pattern;
}

bool isSecretFlagName(QStringView name)
{
    static const QStringList endings{u"password"_s,   u"passwd"_s,     u"passphrase"_s, u"secret"_s,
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

// The remembered secrets, longest first.
struct RememberedSecrets {
    std::mutex mutex;
    QStringList values;
};

RememberedSecrets& remembered()
{
    static RememberedSecrets secrets;
    return secrets;
}

// One run of the rules over a text: each rule marks what it takes out, in
// the text as given, and the marks are joined at the end. No rule sees
// another's "[redacted]", so none can take a value for already handled
// when another took only a piece of it.
class Pass {
public:
    explicit Pass(const QString& text, int failingSearch = -1)
        : m_text(text), m_subject(wellFormed(text)), m_failingSearch(failingSearch)
    {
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
            const bool givenUp = m_searches++ == m_failingSearch;
            // The subject is checked once, when made: the engine's own check
            // of all of it at each search would make the pass's time grow
            // with the square of its length.
            const QRegularExpressionMatch match =
                givenUp ? QRegularExpressionMatch()
                        : pattern.match(m_subject, from, QRegularExpression::NormalMatch,
                                        QRegularExpression::DontCheckSubjectStringMatchOption);
            if (givenUp || !match.isValid()) {
                take(from, m_text.size());
                return;
            }
            if (!match.hasMatch())
                return;
            const qsizetype inside = match.capturedStart(u"v");
            from = found(match) ? match.capturedEnd() : inside > match.capturedStart() ? inside : match.capturedStart() + 1;
            from = std::max(from, match.capturedStart() + 1);
        }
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
    static QString wellFormed(const QString& text)
    {
        QString subject = text;
        for (qsizetype i = 0; i < subject.size(); ++i) {
            const QChar c = subject.at(i);
            if (c.isHighSurrogate() && i + 1 < subject.size() && subject.at(i + 1).isLowSurrogate())
                ++i;
            else if (c.isSurrogate())
                subject[i] = QChar::ReplacementCharacter;
        }
        return subject;
    }

    const QString& m_text;
    const QString m_subject;
    std::vector<Span> m_spans;
    int m_searches = 0;
    int m_failingSearch;
};

bool isPlaceholder(QStringView value);

void takeKnownValues(Pass& pass, const QStringList& values)
{
    for (const QString& value : values) {
        if (value.isEmpty())
            continue;
        for (qsizetype at = pass.text().indexOf(value); at >= 0; at = pass.text().indexOf(value, at + value.size()))
            pass.take(at, at + value.size());
    }
}

void takeShapes(Pass& pass)
{
    pass.forEachMatch(credentialShapes(), [&pass](const QRegularExpressionMatch& match) {
        pass.take(match.capturedStart(), match.capturedEnd());
        return true;
    });
}

void takePlacedSecrets(Pass& pass)
{
    for (const QRegularExpression& pattern : placedSecrets())
        pass.forEachMatch(pattern, [&pass](const QRegularExpressionMatch& match) {
            pass.take(match, u"v");
            return true;
        });
    pass.forEachMatch(environmentVariables(), [&pass](const QRegularExpressionMatch& match) {
        // "GH_TOKEN=$GITHUB_TOKEN" hands on a variable, holding no value.
        if (!isSecretVariableName(match.capturedView(u"name")) || isPlaceholder(match.capturedView(u"v")))
            return false;
        pass.take(match, u"v");
        return true;
    });
    pass.forEachMatch(flags(), [&pass](const QRegularExpressionMatch& match) {
        if (!isSecretFlagName(match.capturedView(u"name")))
            return false;
        pass.take(match, u"v");
        return true;
    });
}

// A stand-in for a value rather than the value: a variable ("$TOKEN",
// "${DB_PASSWORD}", "%PASSWORD%", "$(cat key)"), a template's field
// ("{{ secrets.token }}") or a placeholder ("<password>"), as commands in
// instructions and skills write them.
bool isPlaceholder(QStringView value)
{
    static const QRegularExpression pattern(
        u"^(?:\\$\\{?[A-Za-z_][A-Za-z0-9_]*+\\}?|\\$\\(.*\\)|%[A-Za-z_][A-Za-z0-9_]*+%|\\{\\{.*\\}\\}|<[^<>]++>)$"_s);
    return pattern.match(value).hasMatch();
}

// The credentials of an "Authorization" header, whatever its scheme
// ("Token …", "SSWS …", "Bot …", none at all), and the values of a
// "Cookie" header (the session of a "Set-Cookie", whose attributes stay;
// curl's "-b"). Digest and signed AWS requests carry their own parameters,
// each a one-time hash of a request, and stay.
void takeHeaderCredentials(Pass& pass)
{
    static const QRegularExpression authorization(
        u"\\b(?:Proxy-)?Authorization\\b\\\\?[\"']?\\s*+[:=]\\s*+\\\\?[\"']?"
        u"(?:(?<scheme>[A-Za-z][A-Za-z0-9_\\-]*+)\\s++)?(?<v>[A-Za-z0-9._~+/=\\-]++(?::[A-Za-z0-9._~+/=\\-]++)*+)"_s,
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression parameterised(u"^(?:Digest|AWS4-HMAC-SHA256|OAuth)$"_s, QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression secretLooking(u"[0-9+/=_~\\-]"_s);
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
    static const QRegularExpression cookies(
        u"(?:\\b(?<set>Set-)?Cookie\\b\\\\?[\"']?\\s*+:|\\bcurl\\b[^\\n|;&]*?\\s(?:-b|--cookie)(?=[\\s=]))\\s*+=?\\s*+\\\\?[\"']?"
        u"(?<pairs>[^\\s=;,\"'\\\\]++=[^;\\s,\"'\\\\]*+(?:;\\s*+[^\\s=;,\"'\\\\]++=[^;\\s,\"'\\\\]*+)*+)"_s,
        QRegularExpression::CaseInsensitiveOption);
    pass.forEachMatch(cookies, [&pass](const QRegularExpressionMatch& match) {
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
    static const QRegularExpression pattern(u"(?:set|put|define|env|default|property|item|store|save)$"_s,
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
    static const QList<QRegularExpression> patterns{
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
    static const std::vector<PasswordOption> options{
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
    static const QRegularExpression tokens = [] {
        QString pattern;
        for (std::size_t i = 0; i < passwordOptions().size(); ++i)
            pattern += u"(?<c"_s + QString::number(i) + u">(?<![\\w.\\-/])(?:"_s
                       + QString::fromUtf16(passwordOptions()[i].commands) + u")(?![\\w.\\-]))|"_s;
        return QRegularExpression(pattern + u"(?<end>[\\n|;&])"
                                            u"|(?<=\\s)(?<opt>--pass|-[A-Za-z])(?<gap>\\s*+)(?<q>['\"]?+)(?<v>(?!-)[^\\s'\"]++)?"_s);
    }();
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
            static const std::vector<QRegularExpression> wholeWords = [] {
                std::vector<QRegularExpression> patterns;
                for (const PasswordOption& option : passwordOptions())
                    patterns.emplace_back(u"^(?:"_s + QString::fromUtf16(option.commands) + u")$"_s);
                return patterns;
            }();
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
    static const QRegularExpression command(u"(?<![\\w.\\-/])htpasswd(?![\\w.\\-])(?<args>[^\\n|;&]*+)"_s);
    static const QRegularExpression word(u"'[^']*+'|\"[^\"]*+\"|[^\\s'\"]++"_s);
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

void takeLabelledValues(Pass& pass)
{
    static const QRegularExpression secretLooking(u"[0-9!@#$%^&*]"_s);
    pass.forEachMatch(labelledSecrets(), [&pass](const QRegularExpressionMatch& match) {
        // After a bare label ("the token budget") only a value that does
        // not read as a word goes.
        const bool explicitLabel = match.hasCaptured(u"sep") || match.hasCaptured(u"tab") || match.hasCaptured(u"cell")
                                   || match.capturedLength(u"q") > 0;
        if (!explicitLabel && !match.capturedView(u"v").contains(secretLooking))
            return false;
        if (isPlaceholder(match.capturedView(u"v")))
            return false;
        pass.take(match, u"v");
        return true;
    });
}

// A private key's PEM text in base64, as Kubernetes keeps it
// ("client-key-data:", a secret's "tls.key:"): base64 that opens with
// "-----BEGIN" and names a private key. A certificate stays.
void takeEncodedPrivateKeys(Pass& pass)
{
    static const QRegularExpression encodedPem(u"(?<![A-Za-z0-9+/])LS0tLS1CRUdJTi[A-Za-z0-9+/]*+=*+"_s);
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
    static const QString label = u"Private-Lines:"_s;
    static const QString mac = u"Private-MAC:"_s;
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

// Random-looking long words: keys, session ids.
void takeRandomWords(Pass& pass)
{
    const QString& text = pass.text();
    const QList<std::pair<qsizetype, qsizetype>> payloads =
        text.contains(u"base64,"_s) ? dataPayloads(text) : QList<std::pair<qsizetype, qsizetype>>();
    const auto inPayload = [&payloads](qsizetype start) {
        return std::any_of(payloads.begin(), payloads.end(),
                           [start](const auto& span) { return start >= span.first && start < span.second; });
    };
    pass.forEachMatch(longWords(), [&pass, &inPayload](const QRegularExpressionMatch& match) {
        if (looksRandom(match.capturedView()) && !isDigest(match.capturedView()) && !inPayload(match.capturedStart()))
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

// Every rule over the text.
void runRules(Pass& pass, const QStringList& knownSecrets)
{
    takeKnownValues(pass, SecretRedaction::rememberedSecrets());
    takeKnownValues(pass, usableSecrets(knownSecrets));
    takeShapes(pass);
    takePlacedSecrets(pass);
    takeCommandPasswords(pass);
    takeHtpasswdPasswords(pass);
    takeNamedValues(pass);
    takeHeaderCredentials(pass);
    takeEncodedPrivateKeys(pass);
    takePuttyPrivateLines(pass);
    takeLabelledValues(pass);
    takeRandomWords(pass);
}

std::atomic<QtMessageHandler> g_nextLogHandler{nullptr};

void redactingLogHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (const QtMessageHandler next = g_nextLogHandler.load())
        next(type, context, SecretRedaction::redacted(message));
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

bool containsCredential(const QString& text)
{
    Pass pass(text);
    runRules(pass, {});
    return pass.found();
}

QString redacted(const QString& text, const QStringList& knownSecrets)
{
    if (text.isEmpty())
        return text;
    Pass pass(text);
    runRules(pass, knownSecrets);
    return pass.result();
}

QString redactedGivingUpAt(const QString& text, int failingSearch)
{
    Pass pass(text, failingSearch);
    runRules(pass, {});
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
    const QtMessageHandler previous = qInstallMessageHandler(&redactingLogHandler);
    g_nextLogHandler.store(previous);
    return previous;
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
    static const QStringList keyKinds{u"api"_s,     u"auth"_s,       u"access"_s,     u"private"_s,    u"secret"_s,
                                     u"account"_s, u"signing"_s,    u"master"_s,     u"encryption"_s,
                                     u"storage"_s, u"subscription"_s};
    static const QStringList aloneWords{u"pass"_s, u"pin"_s, u"auth"_s};
    const QString& last = words.last();
    if (lastWords.contains(last) || last.endsWith(u"password"_s) || last.endsWith(u"passwd"_s))
        return true;
    // Words joined in one case: "identitytoken", "apisecret".
    static const QRegularExpression joined(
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

bool holdsKeyShapeOrKnownSecret(const QString& text, const QStringList& knownSecrets)
{
    Pass pass(text);
    takeKnownValues(pass, rememberedSecrets());
    takeKnownValues(pass, usableSecrets(knownSecrets));
    takeShapes(pass);
    return pass.found();
}

// An array of texts, such as a command's words ("args": ["mysql", "-u",
// "root", "-p…"]), read as one line of them: an option and its value in
// two elements are seen together, and each element keeps what no rule took.
QJsonArray redactedWords(const QJsonArray& words, const QStringList& knownSecrets)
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
    runRules(pass, knownSecrets);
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
        const QJsonArray array = value.toArray();
        if (array.size() > 1 && std::all_of(array.begin(), array.end(), [](const QJsonValue& v) { return v.isString(); }))
            return redactedWords(array, knownSecrets);
        QJsonArray elements;
        for (const QJsonValue& element : array)
            elements.append(redactedValue(element, knownSecrets, false, keepIdentifiers));
        return elements;
    }
    if (value.isObject()) {
        QJsonObject members = value.toObject();
        for (auto it = members.begin(); it != members.end(); ++it) {
            const QString key = it.key();
            if (keepIdentifiers && isIdentifierName(key) && !isSecretName(key) && it.value().isString()
                && !holdsKeyShapeOrKnownSecret(it.value().toString(), knownSecrets))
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
