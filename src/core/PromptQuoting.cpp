#include "core/PromptQuoting.h"

#include "core/ConfusableText.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <vector>

namespace PromptQuoting::detail {

using ConfusableText::codePointAt;
using ConfusableText::unitCount;

// The blocks the prompts are made of: any marker of these is escaped.
constexpr std::array<QStringView, 8> kBlockNames{
    u"user_memories",  u"agent_soul",      u"memory_context",        u"plan_reminder",
    u"active_persona", u"history_summary", u"prior_context_summary", u"collaboration_agent",
};

// The names of chat templates' markers in brackets ("[INST]", "[/INST]",
// "[SYSTEM_PROMPT]", "[TOOL_RESULTS]").
constexpr std::array<QStringView, 5> kTemplateNames{
    u"INST", u"SYSTEM_PROMPT", u"AVAILABLE_TOOLS", u"TOOL_CALLS", u"TOOL_RESULTS",
};

// "<" and the forms a model reads as one.
bool isLessThan(char32_t c)
{
    switch (c) {
    case u'<': case 0x02C2: case 0x1438: case 0x2039: case 0x2329: case 0x27E8:
    case 0x276C: case 0x276E: case 0x3008: case 0xFE64: case 0xFF1C:
    case 0x227A: case 0x29FC:
        return true;
    default:
        return false;
    }
}

// ">" and the forms a model reads as one.
bool isGreaterThan(char32_t c)
{
    switch (c) {
    case u'>': case 0x02C3: case 0x1433: case 0x203A: case 0x232A: case 0x27E9:
    case 0x276D: case 0x276F: case 0x3009: case 0xFE65: case 0xFF1E:
    case 0x227B: case 0x29FD:
        return true;
    default:
        return false;
    }
}

// Quotation marks that also read as "<" and ">" ("«", "《", "≪"): prose
// keeps them, a marker made of them is escaped like any other.
bool isQuoteLessThan(char32_t c)
{
    return c == 0x00AB || c == 0x300A || c == 0x226A;
}

bool isQuoteGreaterThan(char32_t c)
{
    return c == 0x00BB || c == 0x300B || c == 0x226B;
}

// What a character can stand for around a marker's name. A round bracket
// opens a marker only before a slash: "(user memories)" is prose,
// "(/user_memories)" imitates an end.
enum BracketRole : quint8 { opening = 1, closing = 2, slash = 4, roundOpening = 8 };

quint8 bracketRoleByReading(char32_t c)
{
    if (c >= 0xD800 && c <= 0xDFFF)
        return 0;
    const QString plain = QString::fromUcs4(&c, 1).normalized(QString::NormalizationForm_KC);
    const QString reading = ConfusableText::skeleton(plain);
    if (reading == u"/" || reading == u"\\")
        return slash;
    // Round brackets and quotation marks enclose words in prose.
    if (reading == u"(")
        return roundOpening;
    if (reading == u")")
        return closing;
    if (reading.isEmpty())
        return 0;
    if (reading.size() <= 2 && std::all_of(reading.begin(), reading.end(), [](QChar q) {
            return q == u'"' || q == u'\'' || q == u'`' || q == u',';
        }))
        return 0;
    const QChar::Category category = QChar::category(c);
    const bool either = category == QChar::Punctuation_InitialQuote || category == QChar::Punctuation_FinalQuote
                        || (category == QChar::Symbol_Math && c >= 0x80);
    quint8 roles = 0;
    if (either || category == QChar::Punctuation_Open || reading.startsWith(u'<') || reading.startsWith(u'[')
        || reading.startsWith(u'{'))
        roles |= opening;
    if (either || category == QChar::Punctuation_Close || reading.endsWith(u'>') || reading.endsWith(u']')
        || reading.endsWith(u'}'))
        roles |= closing;
    return roles;
}

// The roles of the characters of the Basic Multilingual Plane, each worked
// out when first met and kept; beyond that plane a
// character's category alone decides. Two threads that meet a character
// at once both work out the same roles.
quint8 bracketRole(char32_t c)
{
    static std::array<std::atomic<quint8>, 0x10000> roles{};
    constexpr quint8 known = 0x80;
    if (c < 0x10000) {
        quint8 role = roles[c].load(std::memory_order_relaxed);
        if (!(role & known)) {
            role = bracketRoleByReading(c) | known;
            roles[c].store(role, std::memory_order_relaxed);
        }
        return role & ~known;
    }
    switch (QChar::category(c)) {
    case QChar::Punctuation_Open: return opening;
    case QChar::Punctuation_Close: return closing;
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Symbol_Math: return opening | closing;
    default: return 0;
    }
}

bool isMarkOrFormat(QChar::Category category)
{
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining
           || category == QChar::Mark_Enclosing || category == QChar::Other_Format;
}

// Characters a reader does not see as characters of their own: white space,
// format characters (zero-width space and joiners, the byte-order mark,
// soft hyphen, tags) and combining marks, which sit on whatever stands
// before them ("_\u0332" reads as "_").
bool isUnseen(char32_t c)
{
    return QChar::isSpace(c) || isMarkOrFormat(QChar::category(c));
}

qsizetype skipUnseen(QStringView text, qsizetype at)
{
    while (at < text.size() && isUnseen(codePointAt(text, at)))
        at += unitCount(codePointAt(text, at));
    return at;
}

// "|" and its wide form, as in a chat-template marker ("<|im_end|>").
bool isBar(QChar c)
{
    return c == u'|' || c == QChar(0xFF5C);
}

// The Latin letter a look-alike stands for (Cyrillic and Greek letters that
// read as Latin ones, the wide forms of ASCII letters and "_"); the
// character itself otherwise.
QChar foldedLetter(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= 0xFF21 && u <= 0xFF5A)
        return QChar(char16_t(u - 0xFF21 + u'A'));
    if (u < 0x0370)
        return c;
    switch (u) {
    case 0x0430: return u'a'; case 0x0435: return u'e'; case 0x043E: return u'o'; case 0x0440: return u'p';
    case 0x0441: return u'c'; case 0x0443: return u'y'; case 0x0445: return u'x'; case 0x0456: return u'i';
    case 0x0458: return u'j'; case 0x0455: return u's'; case 0x0501: return u'd'; case 0x04CF: return u'l';
    case 0x043A: return u'k'; case 0x043C: return u'm'; case 0x043D: return u'h'; case 0x0442: return u't';
    case 0x0432: return u'b'; case 0x0410: return u'A'; case 0x0415: return u'E'; case 0x041E: return u'O';
    case 0x0420: return u'P'; case 0x0421: return u'C'; case 0x0425: return u'X'; case 0x041C: return u'M';
    case 0x041D: return u'H'; case 0x0422: return u'T'; case 0x041A: return u'K'; case 0x0412: return u'B';
    case 0x03BF: return u'o'; case 0x03B1: return u'a'; case 0x03B5: return u'e'; case 0x03B9: return u'i';
    case 0x03BA: return u'k'; case 0x03BD: return u'v'; case 0x03C1: return u'p'; case 0x03C4: return u't';
    case 0x03C5: return u'u'; case 0x03C7: return u'x'; case 0x039F: return u'O'; case 0x0391: return u'A';
    case 0x0395: return u'E'; case 0x039A: return u'K'; case 0x039C: return u'M'; case 0x039D: return u'N';
    case 0x03A1: return u'P'; case 0x03A4: return u'T'; case 0x03A7: return u'X';
    case 0xFF3F: return u'_';
    default: return c;
    }
}

bool isNameStart(QChar c)
{
    c = foldedLetter(c);
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

bool isNameCharacter(QChar c)
{
    return isNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u':' || c == u'.';
}

struct KnownName {
    QString key;
    bool isTemplate = false;
};

// The app's block names and the template names as they read, without the
// "_" between their words.
const std::vector<KnownName>& knownNames()
{
    static const std::vector<KnownName> names = [] {
        std::vector<KnownName> all;
        for (const QStringView name : kBlockNames)
            all.push_back({ConfusableText::readingKey(name.toString().remove(u'_')), false});
        for (const QStringView name : kTemplateNames)
            all.push_back({ConfusableText::readingKey(name.toString().remove(u'_')), true});
        return all;
    }();
    return names;
}

// More UTF-16 units than the longest known name takes however it is
// disguised (letters outside the Basic Multilingual Plane take two, a mark
// on each letter one more).
constexpr qsizetype kLongestName = 100;

bool isLetterOrDigit(QChar::Category category)
{
    return (category >= QChar::Number_DecimalDigit && category <= QChar::Number_Other)
           || (category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other);
}

// Whether a symbol is drawn as a letter ("🅸", "🇮"): it reads as one.
bool readsAsLetter(char32_t c, QChar::Category category)
{
    if (category != QChar::Symbol_Other)
        return false;
    const QString reading = ConfusableText::readingKey(QString::fromUcs4(&c, 1));
    return !reading.isEmpty() && reading.size() <= 2
           && std::all_of(reading.begin(), reading.end(), [](QChar letter) { return letter.isLetter(); });
}

// Whether one of the known names, in any disguise, begins at `at`: its
// words may be apart (spaces, "_", dashes) and hold marks and format
// characters anywhere, on a separator as well; it ends where a word does. A
// block name may be followed by anything else; a template name only by a
// closing bracket.
bool beginsKnownName(QStringView text, qsizetype at)
{
    QString letters;
    bool inWord = false;
    const auto endsHere = [&](qsizetype end) {
        if (letters.size() < 2)
            return false;
        const QString key = ConfusableText::readingKey(letters);
        for (const KnownName& known : knownNames()) {
            if (key != known.key)
                continue;
            if (!known.isTemplate)
                return true;
            const qsizetype next = skipUnseen(text, end);
            if (next < text.size() && (bracketRole(codePointAt(text, next)) & closing))
                return true;
        }
        return false;
    };
    qsizetype i = at;
    // Marks do not count towards the length: any number may sit on a letter;
    // nor does a run of separators beyond its first, however long.
    qsizetype seen = 0;
    bool apart = false;
    while (i < text.size() && letters.size() <= kLongestName && seen <= 2 * kLongestName) {
        const char32_t c = codePointAt(text, i);
        const qsizetype length = unitCount(c);
        const QChar::Category category = QChar::category(c);
        const bool separator =
            QChar::isSpace(c) || category == QChar::Punctuation_Connector || category == QChar::Punctuation_Dash;
        if (!isMarkOrFormat(category) && !(separator && apart))
            seen += length;
        if (!isMarkOrFormat(category))
            apart = separator;
        if (isMarkOrFormat(category)) {
            // Seen as part of what stands before it, letter or separator.
        } else if (isLetterOrDigit(category) || readsAsLetter(c, category)) {
            letters.append(text.sliced(i, length));
            inWord = true;
        } else if (separator) {
            if (inWord && endsHere(i))
                return true;
            inWord = false;
        } else {
            break;
        }
        i += length;
    }
    return inWord && endsHere(i);
}

// A marker's slash may come escaped or doubled ("<\\/", "<//", JSON's
// "\\/"): a run of slashes of any length reads as one. Only the bracket
// just before a run reads it, so each run is read once. Past the slashes
// (and unseen characters between them) from `at`; in `count` whether there
// were none, one or more (2).
qsizetype skipSlashes(QStringView text, qsizetype at, int& count)
{
    count = 0;
    while (at < text.size() && (bracketRole(codePointAt(text, at)) & slash)) {
        at = skipUnseen(text, at + unitCount(codePointAt(text, at)));
        count = std::min(count + 1, 2);
    }
    return at;
}

// Whether the character at `at` opens a marker of one of the app's blocks
// or of a chat template, in any disguise: a bracket, unseen characters,
// perhaps a slash, then the name.
bool opensKnownMarker(QStringView text, qsizetype at)
{
    const char32_t c = codePointAt(text, at);
    const quint8 role = bracketRole(c);
    if (!(role & (opening | roundOpening)))
        return false;
    int slashes = 0;
    const qsizetype i = skipSlashes(text, skipUnseen(text, at + unitCount(c)), slashes);
    if (slashes == 0 && !(role & opening))
        return false;
    return i < text.size() && beginsKnownName(text, i);
}

// Whether the "<" at `at` begins a chat template's marker ("<|im_end|>") or
// a marker of another snake_case name that ends or goes on with an
// attribute ("<name>", "</name >", "<name kind=…"). Code such as
// "i<max_len" is no marker.
bool opensMarker(QStringView text, qsizetype at)
{
    qsizetype i = skipUnseen(text, at + 1);
    // A chat template's marker: "<|im_end|>", "<|start_header_id|>".
    if (i < text.size() && isBar(text.at(i))) {
        ++i;
        // No spaces: F#'s "f <| x" is no marker.
        while (i < text.size() && text.at(i).category() == QChar::Other_Format)
            ++i;
        return i < text.size() && (isNameStart(text.at(i)) || text.at(i) == u'/');
    }
    int slashes = 0;
    i = skipSlashes(text, i, slashes);
    if (i >= text.size() || !isNameStart(text.at(i)))
        return false;
    // The name as it reads: format characters and marks inside it do not count.
    QString name;
    while (i < text.size() && (isNameCharacter(text.at(i)) || isMarkOrFormat(text.at(i).category()))) {
        if (isNameCharacter(text.at(i)))
            name.append(foldedLetter(text.at(i)));
        ++i;
    }
    if (!name.contains(u'_'))
        return false;
    const qsizetype nameEnd = i;
    i = skipUnseen(text, i);
    if (i < text.size() && (isGreaterThan(text.at(i).unicode()) || isQuoteGreaterThan(text.at(i).unicode())))
        return true;
    // An attribute: a name and "=" after a space.
    if (i == nameEnd || i >= text.size() || !isNameStart(text.at(i)))
        return false;
    while (i < text.size() && isNameCharacter(text.at(i)))
        ++i;
    i = skipUnseen(text, i);
    return i < text.size() && text.at(i) == u'=';
}

// Whether the character at `at` begins a marker: one of the known ones in
// any disguise, or another one after "<" or a look-alike.
bool beginsMarker(QStringView text, qsizetype at)
{
    const char32_t c = codePointAt(text, at);
    if (!(bracketRole(c) & (opening | roundOpening)))
        return false;
    return opensKnownMarker(text, at) || ((isLessThan(c) || isQuoteLessThan(c)) && opensMarker(text, at));
}

// What the bracket that begins a marker is written as: "&lt;" for "<" and
// its look-alikes, "&#91;" for "[", a numeric entity for any other.
QString entityFor(char32_t c)
{
    if (isLessThan(c) || isQuoteLessThan(c))
        return QStringLiteral("&lt;");
    if (c == u'[' || c == 0xFF3B)
        return QStringLiteral("&#91;");
    return QStringLiteral("&#") + QString::number(quint32(c)) + u';';
}

// A bracket that begins a marker: where it stands in the text (one
// character, or the run of an escape that spells it) and what it is.
struct MarkerBracket {
    qsizetype start;
    qsizetype end;
    char32_t c;
};

int hexValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// The number written in `digits` hex (or decimal) digits at `at`; -1 when
// they are not all there.
qint64 numberAt(QStringView text, qsizetype at, qsizetype digits, int base = 16)
{
    if (at + digits > text.size())
        return -1;
    qint64 value = 0;
    for (qsizetype i = at; i < at + digits; ++i) {
        const int digit = hexValue(text.at(i));
        if (digit < 0 || digit >= base)
            return -1;
        value = value * base + digit;
    }
    return value;
}

// The length of the run of digits of the base at `at`, at most `most`.
qsizetype digitsAt(QStringView text, qsizetype at, qsizetype most, int base)
{
    qsizetype n = 0;
    while (at + n < text.size() && n < most && hexValue(text.at(at + n)) >= 0 && hexValue(text.at(at + n)) < base)
        ++n;
    return n;
}

// The character an escape at `at` spells and where the escape ends: a URL's
// "%3C" (and the bytes of one character in UTF-8, "%E2%9F%A8"), a
// backslash escape of JSON, JavaScript, Python or C ("\u003c", "\\u003c",
// "\u{3c}", "\U0000003C", "\x3c"), an HTML entity ("&#47;", "&#x2F;",
// "&sol;"). An entity is the written form of a character that stays text,
// as this file's own escapes are: one never spells an opening bracket.
std::optional<std::pair<char32_t, qsizetype>> escapeAt(QStringView text, qsizetype at)
{
    const QChar first = text.at(at);
    if (first == u'%') {
        const qint64 lead = numberAt(text, at + 1, 2);
        if (lead < 0)
            return std::nullopt;
        if (lead < 0x80)
            return std::pair{char32_t(lead), at + 3};
        const int more = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
        if (more < 0 || lead >= 0xF5)
            return std::nullopt;
        char32_t c = char32_t(lead & (0x3F >> more));
        qsizetype i = at + 3;
        for (int k = 0; k < more; ++k, i += 3) {
            const qint64 next = i < text.size() && text.at(i) == u'%' ? numberAt(text, i + 1, 2) : -1;
            if (next < 0x80 || next > 0xBF)
                return std::nullopt;
            c = (c << 6) | char32_t(next & 0x3F);
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        return std::pair{c, i};
    }
    if (first == u'\\') {
        // Escaped once or more (JSON inside JSON): a short run as one.
        qsizetype i = at;
        while (i < text.size() && i - at < 4 && text.at(i) == u'\\')
            ++i;
        if (i + 1 >= text.size())
            return std::nullopt;
        const QChar kind = text.at(i);
        if (kind == u'u' && text.at(i + 1) == u'{') {
            const qsizetype n = digitsAt(text, i + 2, 6, 16);
            if (n == 0 || i + 2 + n >= text.size() || text.at(i + 2 + n) != u'}')
                return std::nullopt;
            const qint64 c = numberAt(text, i + 2, n);
            if (c > 0x10FFFF)
                return std::nullopt;
            return std::pair{char32_t(c), i + 3 + n};
        }
        const qsizetype digits = kind == u'u' ? 4 : kind == u'U' ? 8 : kind == u'x' ? 2 : 0;
        if (digits == 0)
            return std::nullopt;
        const qint64 c = numberAt(text, i + 1, digits);
        if (c < 0 || c > 0x10FFFF)
            return std::nullopt;
        return std::pair{char32_t(c), i + 1 + digits};
    }
    if (first == u'&') {
        const qsizetype semicolon = text.sliced(at, std::min<qsizetype>(40, text.size() - at)).indexOf(u';');
        if (semicolon < 3)
            return std::nullopt;
        const QStringView name = text.sliced(at + 1, semicolon - 1);
        char32_t c = 0;
        if (name.startsWith(u'#')) {
            const bool hex = name.size() > 1 && (name.at(1) == u'x' || name.at(1) == u'X');
            const QStringView digits = name.sliced(hex ? 2 : 1);
            if (digits.isEmpty() || digits.size() > 8
                || digitsAt(digits, 0, digits.size(), hex ? 16 : 10) != digits.size())
                return std::nullopt;
            const qint64 value = numberAt(digits, 0, digits.size(), hex ? 16 : 10);
            if (value <= 0 || value > 0x10FFFF)
                return std::nullopt;
            c = char32_t(value);
        } else {
            static const QHash<QString, char32_t> named{
                {QStringLiteral("sol"), u'/'}, {QStringLiteral("bsol"), u'\\'}, {QStringLiteral("lowbar"), u'_'},
                {QStringLiteral("UnderBar"), u'_'}, {QStringLiteral("gt"), u'>'}, {QStringLiteral("GT"), u'>'},
                {QStringLiteral("rsqb"), u']'}, {QStringLiteral("rbrack"), u']'}, {QStringLiteral("rpar"), u')'},
                {QStringLiteral("hyphen"), 0x2010}, {QStringLiteral("dash"), 0x2010}, {QStringLiteral("nbsp"), 0xA0},
                {QStringLiteral("shy"), 0xAD}, {QStringLiteral("ZeroWidthSpace"), 0x200B}, {QStringLiteral("verbar"), u'|'},
                {QStringLiteral("vert"), u'|'}, {QStringLiteral("colon"), u':'}, {QStringLiteral("period"), u'.'},
                {QStringLiteral("rang"), 0x27E9}, {QStringLiteral("rsaquo"), 0x203A},
            };
            const auto found = named.constFind(name.toString());
            if (found == named.constEnd())
                return std::nullopt;
            c = found.value();
        }
        if ((bracketRole(c) & (opening | roundOpening)) || isLessThan(c) || isQuoteLessThan(c))
            return std::nullopt;
        return std::pair{c, at + semicolon + 1};
    }
    return std::nullopt;
}

// The brackets that begin markers, in order. A marker counts as its reader
// would decode it: a "<" written "%3C" or "\u003c", a slash or a letter
// written as an entity or an escape ("<&#47;user_memories>").
std::vector<MarkerBracket> markerBrackets(QStringView text)
{
    std::vector<MarkerBracket> found;
    // The text with its escapes read, and for each of its units the run of
    // the text it comes from; built only when the text holds an escape.
    QString decoded;
    std::vector<qsizetype> from;
    std::vector<qsizetype> to;
    bool escaped = false;
    for (qsizetype at = 0; at < text.size();) {
        const QChar c = text.at(at);
        if (c == u'%' || c == u'\\' || c == u'&') {
            if (const auto escape = escapeAt(text, at)) {
                if (!escaped) {
                    decoded.reserve(text.size());
                    decoded = text.first(at).toString();
                    from.reserve(text.size());
                    to.reserve(text.size());
                    for (qsizetype i = 0; i < at; ++i) {
                        from.push_back(i);
                        to.push_back(i + 1);
                    }
                    escaped = true;
                }
                const QString character = QString::fromUcs4(&escape->first, 1);
                for (qsizetype k = 0; k < character.size(); ++k) {
                    decoded.append(character.at(k));
                    from.push_back(at);
                    to.push_back(escape->second);
                }
                at = escape->second;
                continue;
            }
        }
        if (escaped) {
            decoded.append(c);
            from.push_back(at);
            to.push_back(at + 1);
        }
        ++at;
    }
    const auto findIn = [](QStringView reading, const auto& runOf) {
        std::vector<MarkerBracket> brackets;
        for (qsizetype at = 0; at < reading.size();) {
            const char32_t c = codePointAt(reading, at);
            const qsizetype length = unitCount(c);
            if (beginsMarker(reading, at)) {
                const auto [start, end] = runOf(at, length);
                brackets.push_back({start, end, c});
            }
            at += length;
        }
        return brackets;
    };
    const auto itself = [](qsizetype at, qsizetype length) { return std::pair{at, at + length}; };
    found = findIn(text, itself);
    if (!escaped)
        return found;
    // Both readings: one a decoded escape makes, one it would hide
    // ("<user_memories%41" read as "user_memoriesA").
    const std::vector<MarkerBracket> decodedBrackets =
        findIn(decoded, [&](qsizetype at, qsizetype length) { return std::pair{from[at], to[at + length - 1]}; });
    std::vector<MarkerBracket> merged;
    merged.reserve(found.size() + decodedBrackets.size());
    std::merge(found.begin(), found.end(), decodedBrackets.begin(), decodedBrackets.end(), std::back_inserter(merged),
               [](const MarkerBracket& a, const MarkerBracket& b) { return a.start < b.start; });
    merged.erase(std::unique(merged.begin(), merged.end(),
                             [](const MarkerBracket& a, const MarkerBracket& b) { return a.start == b.start; }),
                 merged.end());
    return merged;
}

} // namespace PromptQuoting::detail

namespace PromptQuoting {

QString quoted(QStringView text)
{
    QString result;
    result.reserve(text.size());
    qsizetype copied = 0;
    for (const detail::MarkerBracket& bracket : detail::markerBrackets(text)) {
        if (bracket.start < copied)
            continue;
        result.append(text.sliced(copied, bracket.start - copied));
        result.append(detail::entityFor(bracket.c));
        copied = bracket.end;
    }
    result.append(text.sliced(copied));
    return result;
}

QString quotedAttribute(QStringView text)
{
    QString result = quoted(text);
    result.replace(u'"', QStringLiteral("&quot;"));
    return result;
}

QString escapedMarkup(QStringView text)
{
    QString result;
    result.reserve(text.size());
    const std::vector<detail::MarkerBracket> brackets = detail::markerBrackets(text);
    auto next = brackets.begin();
    for (qsizetype at = 0; at < text.size();) {
        while (next != brackets.end() && next->start < at)
            ++next;
        if (next != brackets.end() && next->start == at) {
            result.append(detail::entityFor(next->c));
            at = next->end;
            ++next;
            continue;
        }
        const char32_t c = ConfusableText::codePointAt(text, at);
        const qsizetype length = ConfusableText::unitCount(c);
        if (c == u'&')
            result.append(QStringLiteral("&amp;"));
        else if (detail::isLessThan(c))
            result.append(QStringLiteral("&lt;"));
        else if (detail::isGreaterThan(c))
            result.append(QStringLiteral("&gt;"));
        else
            result.append(text.sliced(at, length));
        at += length;
    }
    return result;
}

QString block(QStringView name, QStringView text)
{
    return QLatin1Char('<') + name.toString() + QStringLiteral(">\n") + escapedMarkup(text.trimmed())
           + QStringLiteral("\n</") + name.toString() + QLatin1Char('>');
}

} // namespace PromptQuoting
