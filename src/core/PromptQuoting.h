#pragma once

#include <QString>
#include <QStringView>

#include <array>

// Text that did not come from the app itself (memories, the profile and
// soul files, skills, learned workflows and lessons, tool results, web
// pages, file contents) on its way into a prompt. The prompt is made of
// blocks between markers like "<user_memories>" and "</user_memories>"; a
// stored text that held such a marker could close its block and open
// another one of its own. Every prompt text from outside goes through here.
namespace PromptQuoting {

// The text with the "<" of every block marker written as "&lt;": it reads
// the same to a model, but opens and closes nothing. A marker of the app's
// own blocks counts in any letter case, with spaces, attributes or no end;
// of another snake_case name (the form every block name takes), when it
// ends or has an attribute ("<tool_output>", "<tool_output kind=…"). A chat
// template's marker in square brackets ("[/INST]") has its "[" written as
// "&#91;". Every other character stays, so code and markup keep their
// meaning.
inline QString quoted(QStringView text);

// The same for a value that stands in a marker's attribute ("name=\"…\""):
// its quotes are escaped as well, so it cannot end the attribute.
inline QString quotedAttribute(QStringView text);

// Prose that never needs markup (a remembered note, a text inside one of
// the app's blocks): every "&" and every angle bracket, its look-alikes
// ("‹", "〈", "＜", "⧼", "≺", …) included, written as an entity, so neither a
// block marker nor a chat-template marker ("<|im_end|>") is left in it.
// Quotation marks that look like angle brackets ("«", "《") stay unless they
// open a marker; the "[" of a template marker ("[/INST]") becomes "&#91;".
inline QString escapedMarkup(QStringView text);

// "<name>\n" + the escaped text, trimmed, + "\n</name>".
inline QString block(QStringView name, QStringView text);

} // namespace PromptQuoting

// Implementation.

namespace PromptQuoting::detail {

// The blocks the prompts are made of: any marker of these is escaped.
inline constexpr std::array<QStringView, 8> kBlockNames{
    u"user_memories",  u"agent_soul",      u"memory_context",        u"plan_reminder",
    u"active_persona", u"history_summary", u"prior_context_summary", u"collaboration_agent",
};

inline bool isKnownBlock(QStringView name)
{
    for (const QStringView known : kBlockNames) {
        if (name.compare(known, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// "<" and the forms a model reads as one.
inline bool isLessThan(QChar c)
{
    switch (c.unicode()) {
    case u'<': case 0x02C2: case 0x1438: case 0x2039: case 0x2329: case 0x27E8:
    case 0x276C: case 0x276E: case 0x3008: case 0xFE64: case 0xFF1C:
    case 0x227A: case 0x29FC:
        return true;
    default:
        return false;
    }
}

// ">" and the forms a model reads as one.
inline bool isGreaterThan(QChar c)
{
    switch (c.unicode()) {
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
inline bool isQuoteLessThan(QChar c)
{
    return c == QChar(0x00AB) || c == QChar(0x300A) || c == QChar(0x226A);
}

inline bool isQuoteGreaterThan(QChar c)
{
    return c == QChar(0x00BB) || c == QChar(0x300B) || c == QChar(0x226B);
}

inline bool opensMarker(QStringView text, qsizetype at);

// Whether the character at `at` begins a block marker or a chat template's.
inline bool beginsMarker(QStringView text, qsizetype at)
{
    const QChar c = text.at(at);
    return (isLessThan(c) || isQuoteLessThan(c)) && opensMarker(text, at);
}

// "|" and its wide form, as in a chat-template marker ("<|im_end|>").
inline bool isBar(QChar c)
{
    return c == u'|' || c == QChar(0xFF5C);
}

// The Latin letter a look-alike stands for (Cyrillic and Greek letters that
// read as Latin ones, the wide forms of ASCII letters and "_"); the
// character itself otherwise.
inline QChar foldedLetter(QChar c)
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

// Characters a reader does not see: white space and format characters
// (zero-width space and joiners, the byte-order mark, soft hyphen).
inline bool isUnseen(QChar c)
{
    return c.isSpace() || c.category() == QChar::Other_Format;
}

inline bool isNameStart(QChar c)
{
    c = foldedLetter(c);
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

inline bool isNameCharacter(QChar c)
{
    return isNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u':' || c == u'.';
}

// Whether the "<" at `at` begins a block marker: spaces, an optional "/",
// spaces, then one of the app's block names; or a marker of another
// snake_case name that ends or goes on with an attribute ("<name>",
// "</name >", "<name kind=…"). Code such as "i<max_len" is no marker.
inline bool opensMarker(QStringView text, qsizetype at)
{
    qsizetype i = at + 1;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    // A chat template's marker: "<|im_end|>", "<|start_header_id|>".
    if (i < text.size() && isBar(text.at(i))) {
        ++i;
        // No spaces: F#'s "f <| x" is no marker.
        while (i < text.size() && text.at(i).category() == QChar::Other_Format)
            ++i;
        return i < text.size() && (isNameStart(text.at(i)) || text.at(i) == u'/');
    }
    if (i < text.size() && (text.at(i) == u'/' || text.at(i) == QChar(0xFF0F) || text.at(i) == QChar(0x2215)
                            || text.at(i) == QChar(0x2044)))
        ++i;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    if (i >= text.size() || !isNameStart(text.at(i)))
        return false;
    // The name as it reads: format characters inside it do not count.
    QString name;
    while (i < text.size() && (isNameCharacter(text.at(i)) || text.at(i).category() == QChar::Other_Format)) {
        if (isNameCharacter(text.at(i)))
            name.append(foldedLetter(text.at(i)));
        ++i;
    }
    // "</user_memories:" or "</user_memories." reads as the block's marker too.
    qsizetype wordEnd = 0;
    while (wordEnd < name.size() && name.at(wordEnd) != u':' && name.at(wordEnd) != u'.' && name.at(wordEnd) != u'-')
        ++wordEnd;
    if (isKnownBlock(QStringView(name).left(wordEnd)))
        return true;
    if (!name.contains(u'_'))
        return false;
    const qsizetype nameEnd = i;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    if (i < text.size() && (isGreaterThan(text.at(i)) || isQuoteGreaterThan(text.at(i))))
        return true;
    // An attribute: a name and "=" after a space.
    if (i == nameEnd || i >= text.size() || !isNameStart(text.at(i)))
        return false;
    while (i < text.size() && isNameCharacter(text.at(i)))
        ++i;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    return i < text.size() && text.at(i) == u'=';
}

// The names of chat-template markers written in square brackets
// ("[INST]", "[/INST]", "[SYSTEM_PROMPT]", "[TOOL_RESULTS]").
inline constexpr std::array<QStringView, 5> kBracketMarkerNames{
    u"INST", u"SYSTEM_PROMPT", u"AVAILABLE_TOOLS", u"TOOL_CALLS", u"TOOL_RESULTS",
};

// Whether the "[" at `at` begins such a marker: spaces, an optional "/",
// spaces, one of those names in any letter case, spaces and "]". A link
// text or "[x]" is none.
inline bool opensBracketMarker(QStringView text, qsizetype at)
{
    if (text.at(at) != u'[' && text.at(at) != QChar(0xFF3B))
        return false;
    qsizetype i = at + 1;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    if (i < text.size() && (text.at(i) == u'/' || text.at(i) == QChar(0xFF0F)))
        ++i;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    QString name;
    while (i < text.size() && (isNameStart(text.at(i)) || text.at(i).category() == QChar::Other_Format)) {
        if (isNameStart(text.at(i)))
            name.append(foldedLetter(text.at(i)));
        ++i;
    }
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    if (i >= text.size() || (text.at(i) != u']' && text.at(i) != QChar(0xFF3D)))
        return false;
    for (const QStringView known : kBracketMarkerNames) {
        if (name.compare(known, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace PromptQuoting::detail

namespace PromptQuoting {

inline QString quoted(QStringView text)
{
    QString result;
    result.reserve(text.size());
    qsizetype copied = 0;
    for (qsizetype at = 0; at < text.size(); ++at) {
        const bool bracket = detail::opensBracketMarker(text, at);
        if (!bracket && !detail::beginsMarker(text, at))
            continue;
        result.append(text.sliced(copied, at - copied));
        result.append(bracket ? QStringLiteral("&#91;") : QStringLiteral("&lt;"));
        copied = at + 1;
    }
    result.append(text.sliced(copied));
    return result;
}

inline QString quotedAttribute(QStringView text)
{
    QString result = quoted(text);
    result.replace(u'"', QStringLiteral("&quot;"));
    return result;
}

inline QString escapedMarkup(QStringView text)
{
    QString result;
    result.reserve(text.size());
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar c = text.at(at);
        if (c == u'&')
            result.append(QStringLiteral("&amp;"));
        else if (detail::isLessThan(c) || (detail::isQuoteLessThan(c) && detail::opensMarker(text, at)))
            result.append(QStringLiteral("&lt;"));
        else if (detail::isGreaterThan(c))
            result.append(QStringLiteral("&gt;"));
        else if (detail::opensBracketMarker(text, at))
            result.append(QStringLiteral("&#91;"));
        else
            result.append(c);
    }
    return result;
}

inline QString block(QStringView name, QStringView text)
{
    return QLatin1Char('<') + name.toString() + QStringLiteral(">\n") + escapedMarkup(text.trimmed())
           + QStringLiteral("\n</") + name.toString() + QLatin1Char('>');
}

} // namespace PromptQuoting
