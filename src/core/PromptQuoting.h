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
// ends or has an attribute ("<tool_output>", "<tool_output kind=…"). Every
// other character stays, so code and markup keep their meaning.
inline QString quoted(QStringView text);

// The same for a value that stands in a marker's attribute ("name=\"…\""):
// its quotes are escaped as well, so it cannot end the attribute.
inline QString quotedAttribute(QStringView text);

// Prose that never needs markup (a remembered note): every "&", "<" and ">"
// written as an entity.
inline QString escapedMarkup(QStringView text);

// "<name>\n" + the quoted text, trimmed, + "\n</name>".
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
    return c == u'<' || c == QChar(0xFF1C) || c == QChar(0xFE64);
}

// Characters a reader does not see: white space and format characters
// (zero-width space and joiners, the byte-order mark, soft hyphen).
inline bool isUnseen(QChar c)
{
    return c.isSpace() || c.category() == QChar::Other_Format;
}

inline bool isNameStart(QChar c)
{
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
    if (i < text.size() && (text.at(i) == u'/' || text.at(i) == QChar(0xFF0F)))
        ++i;
    while (i < text.size() && isUnseen(text.at(i)))
        ++i;
    if (i >= text.size() || !isNameStart(text.at(i)))
        return false;
    // The name as it reads: format characters inside it do not count.
    QString name;
    while (i < text.size() && (isNameCharacter(text.at(i)) || text.at(i).category() == QChar::Other_Format)) {
        if (isNameCharacter(text.at(i)))
            name.append(text.at(i));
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
    if (i < text.size() && (text.at(i) == u'>' || text.at(i) == QChar(0xFF1E)))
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

} // namespace PromptQuoting::detail

namespace PromptQuoting {

inline QString quoted(QStringView text)
{
    QString result;
    result.reserve(text.size());
    qsizetype copied = 0;
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (!detail::isLessThan(text.at(at)) || !detail::opensMarker(text, at))
            continue;
        result.append(text.sliced(copied, at - copied));
        result.append(QStringLiteral("&lt;"));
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
    QString result = text.toString();
    result.replace(u'&', QStringLiteral("&amp;"));
    result.replace(u'<', QStringLiteral("&lt;"));
    result.replace(u'>', QStringLiteral("&gt;"));
    // The forms a model reads as "<" go too.
    return quoted(result);
}

inline QString block(QStringView name, QStringView text)
{
    return QLatin1Char('<') + name.toString() + QStringLiteral(">\n") + quoted(text.trimmed()) + QStringLiteral("\n</")
           + name.toString() + QLatin1Char('>');
}

} // namespace PromptQuoting
