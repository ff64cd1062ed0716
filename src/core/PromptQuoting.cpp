#include "core/PromptQuoting.h"

#include "core/ConfusableText.h"

#include <algorithm>
#include <array>
#include <atomic>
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
    // Marks do not count towards the length: any number may sit on a letter.
    qsizetype seen = 0;
    while (i < text.size() && letters.size() <= kLongestName && seen <= 2 * kLongestName) {
        const char32_t c = codePointAt(text, i);
        const qsizetype length = unitCount(c);
        const QChar::Category category = QChar::category(c);
        if (!isMarkOrFormat(category))
            seen += length;
        if (isMarkOrFormat(category)) {
            // Seen as part of what stands before it, letter or separator.
        } else if (isLetterOrDigit(category)) {
            letters.append(text.sliced(i, length));
            inWord = true;
        } else if (QChar::isSpace(c) || category == QChar::Punctuation_Connector || category == QChar::Punctuation_Dash) {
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
// "\\/"): a short run of slashes reads as one.
constexpr int kLongestSlashRun = 4;

// Past the slashes (and unseen characters between them) from `at`; how many
// there were in `count`.
qsizetype skipSlashes(QStringView text, qsizetype at, int& count)
{
    count = 0;
    while (count < kLongestSlashRun && at < text.size() && (bracketRole(codePointAt(text, at)) & slash)) {
        at = skipUnseen(text, at + unitCount(codePointAt(text, at)));
        ++count;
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

} // namespace PromptQuoting::detail

namespace PromptQuoting {

QString quoted(QStringView text)
{
    QString result;
    result.reserve(text.size());
    qsizetype copied = 0;
    for (qsizetype at = 0; at < text.size();) {
        const char32_t c = ConfusableText::codePointAt(text, at);
        const qsizetype length = ConfusableText::unitCount(c);
        if (detail::beginsMarker(text, at)) {
            result.append(text.sliced(copied, at - copied));
            result.append(detail::entityFor(c));
            copied = at + length;
        }
        at += length;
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
    for (qsizetype at = 0; at < text.size();) {
        const char32_t c = ConfusableText::codePointAt(text, at);
        const qsizetype length = ConfusableText::unitCount(c);
        if (c == u'&')
            result.append(QStringLiteral("&amp;"));
        else if (detail::isLessThan(c))
            result.append(QStringLiteral("&lt;"));
        else if (detail::isGreaterThan(c))
            result.append(QStringLiteral("&gt;"));
        else if (detail::beginsMarker(text, at))
            result.append(detail::entityFor(c));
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
